// The built page as the program embeds it: the document and its two files. CASTWELL_PAGE_DIR names the page's build
// output (the native build passes it); without it the tests read ui/dist.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const pageDir = process.env.CASTWELL_PAGE_DIR ?? new URL('../dist', import.meta.url).pathname;
const html = readFileSync(path.join(pageDir, 'index.html'), 'utf8');
const scriptPath = html.match(/<script type="module" crossorigin src="([^"]+)"><\/script>/)[1];
const script = readFileSync(path.join(pageDir, scriptPath), 'utf8');

test('the document is the page frame', () => {
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<meta charset="UTF-8" \/>/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
  assert.match(html, /<meta name="color-scheme" content="dark" \/>/);
  assert.match(html, /<meta name="theme-color" content="#080a0f" \/>/);
  assert.match(html, /<title>VornAI管理器<\/title>/);
  assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css">/);
  assert.match(scriptPath, /^\/assets\/index-[\w-]{8}\.js$/);
  assert.equal(html.match(/<div id="app"><\/div>/g).length, 1);
});

test('without a mount element the script stops with "App root not found"', () => {
  assert.throws(() => vm.runInContext(script, vm.createContext({ window: {}, document: { getElementById: () => null } })),
    /App root not found/);
});

test('the script carries the built-in catalog of this build', () => {
  assert.match(script, /halo-sketch-pack/);
  assert.match(script, /download\/fenlow\/installer\.json/);
});
