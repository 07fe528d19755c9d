"""The page in the real window over the real back end, with no network but the loopback download host of
install_machine: its start-up, the hosts of the fake wine prefix in the frame, and an install, followed and
uninstalled by clicking, of an item that the online SketchUp catalog offers; a package with a wrong digest fails in
the downloads view and its retry runs again.
"""

import math
import os
import unittest

from install_machine import EVENT, MACHINE, PACKAGE_FILES, PIECE, VERSION, entries_left
from webdriver import ROOT, harness, session

PAGE = "window.__castwellPage"
TAB = "\ue004"
# Where a control's focus ring is cut: the function of the browser tests, evaluated here in WebKitGTK.
with open(os.path.join(ROOT, "ui", "browser-tests", "focus-ring-cuts.js"), encoding="utf-8") as probe:
    FOCUS_RING_CUTS = probe.read()
# Where the page's own words inside an element stand on screen: the function of the browser tests.
with open(os.path.join(ROOT, "ui", "browser-tests", "word-edges.js"), encoding="utf-8") as probe:
    WORD_EDGES = probe.read()
SKETCHUP_CATALOG = "/download/su/plugins.json"


def shown_share(pieces):
    """The whole percent that the downloads view shows once `pieces` pieces of the paced package have arrived."""
    return math.floor(min(MACHINE.size, pieces * PIECE) / MACHINE.size * 100 + 0.5)


def task_row(item_id):
    """The downloads view's row of the item's task. The rows of the tests before stay in the view, and rows written
    in the same second stand in the order of their task ids, so a test finds its own row by its task id."""
    return f'.task-row[data-key="{item_id}@{VERSION}"]'


def page_item(item_id, paced=False, **changes):
    item = MACHINE.item(paced)
    item.update({"id": item_id, "name": "Vorn 全景工具", **changes})
    return item


class Page(unittest.TestCase):
    def setUp(self):
        self.s = session()
        self.s.wait_for("return document.readyState === 'complete' && !!window.__CASTWELL__")

    def reload_page(self):
        """Loads the page afresh and waits until its start-up has ended."""
        self.s.reload()
        # The closing toast is drawn by the render that follows the end of the refresh; it stays there, since the
        # page's timers are held, until another toast replaces it.
        self.s.wait_for("const t = document.querySelector('.toast'); return !!t && "
                        "['检测完成', '已切换到内置预览数据'].includes(t.textContent)", 30)

    def serve_sketchup_catalog(self, items):
        self.addCleanup(MACHINE.online_catalog(SKETCHUP_CATALOG, items))
        cache = os.path.join(harness().data_home, "com.vorn.castwell", "catalog", "plugins.json")
        self.addCleanup(lambda: os.path.exists(cache) and os.remove(cache))

    def text(self, css):
        return self.s.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def test_start_up_reaches_detection_done_and_shows_the_prefix_hosts(self):
        self.reload_page()
        self.assertEqual(self.text(".toast"), "检测完成")
        self.assertEqual(self.s.execute(f"return {PAGE}.state.appVersion"), "0.1.6")
        self.assertEqual(self.text(".target-chip-text"), "未检测到 PS 2025+ · SketchUp 2024")
        self.assertEqual(self.text(".target-chip-state"), "部分可用")
        self.assertEqual(self.text(".status-bar .status-text"), "目录已同步 · 4 个条目")
        self.assertEqual(self.text(".status-source"), "内置演示目录 · VornAI版本源暂不可用 · 素材目录暂不可用")
        self.assertEqual(self.text(".compatibility-notice .notice-title"), "未检测到兼容的 Photoshop")
        # Chinese text draws with real glyphs: the navigation labels have the width of two characters, not zero.
        width = self.s.execute("return document.querySelector('.nav-item[data-nav=\"installed\"] .nav-label')"
                               ".getBoundingClientRect().width")
        self.assertGreater(width, 12)
        self.s.screenshot("page-start.png")

    def test_the_focus_ring_of_every_control_that_tab_reaches_is_shown_whole(self):
        self.reload_page()
        # Transitions are off, so that each focused control shows its ring at once as it stays.
        self.s.execute("const style = document.createElement('style');"
                       "style.textContent = '*, *::before, *::after { transition: none !important; }';"
                       "document.head.append(style);")
        for view in ("discover", "settings"):
            self.s.execute(f"{PAGE}.state.view = arguments[0]; {PAGE}.render();"
                           "document.activeElement.blur(); window.__tabbed = new Set();", view)
            self.s.wait_for(f"return document.querySelector('.{view}-view') !== null")
            reached = []
            for _ in range(200):
                self.s.press(TAB)
                control = self.s.execute(
                    "const control = document.activeElement;"
                    "if (!control || control === document.body || window.__tabbed.has(control)) return null;"
                    "window.__tabbed.add(control);"
                    f"return Object.assign(({FOCUS_RING_CUTS})(control),"
                    "  {keyboard: control.matches(':focus-visible')});")
                if control is None:
                    break
                if view == "discover" and "card-hit" in control["name"] and not any(
                        "card-hit" in c["name"] for c in reached):
                    self.s.screenshot("page-focus-ring.png")
                reached.append(control)
            problems = [f"{c['name']}: reach {c['reach']} {'; '.join(c['cuts'])}" for c in reached
                        if not c["keyboard"] or c["reach"] <= 0 or c["cuts"]]
            self.assertEqual(problems, [], view)
            if view == "discover":
                names = [c["name"] for c in reached]
                self.assertEqual(sum("card-hit" in n for n in names),
                                 self.s.execute("return document.querySelectorAll('.card-hit').length"))
                self.assertEqual(sum("filter-button" in n for n in names), 5)

    def test_an_override_in_outside_text_leaves_the_words_around_it_in_their_order(self):
        self.reload_page()
        version = "0.9\u202eb"
        self.s.execute(f"{PAGE}.state.installed = [{{item_id: 'kept', kind: 'plugin', version: arguments[0],"
                       "  target_path: '/t', backup_path: null, installed_paths: [], backup_entries: [],"
                       f"  installed_at_epoch: 1}}]; {PAGE}.render();", version)
        row = '.inspector-row[data-item-id="kept"] .inspector-row-sub'
        self.s.wait_for("return document.querySelector(arguments[0]) !== null", 15, row)
        shown = self.s.execute(f"return ({WORD_EDGES})(document.querySelector(arguments[0]), arguments[1])",
                               row, ["v", " · 已安装"])
        self.assertEqual(shown["text"], f"v{version} · 已安装")
        edges = [edge for word in shown["edges"] for edge in word]
        self.assertEqual(edges, sorted(edges), shown["edges"])
        self.assertEqual(len(set(edges)), len(edges), shown["edges"])

    def test_the_scroll_bars_are_the_thin_styled_ones(self):
        self.reload_page()
        width = self.s.execute("const m = document.getElementById('main-content');"
                               "return m.scrollHeight > m.clientHeight ? m.offsetWidth - m.clientWidth : null")
        self.assertEqual(width, 8)

    def test_an_install_clicked_in_the_page_runs_shows_progress_and_uninstalls(self):
        item_id = "vorn-sketch-page"
        self.serve_sketchup_catalog([page_item(item_id, paced=True)])
        self.reload_page()
        self.assertIn("在线 SketchUp 目录已同步", self.text(".status-source"))
        button = f'.catalog-grid [data-action="start-install"][data-item-id="{item_id}"]'
        self.assertEqual(self.text(button), "安装")
        # Record every percentage the downloads view shows while the install runs.
        self.s.execute("window.__percents = []; new MutationObserver(() => {"
                       f"  const bar = document.querySelector('{task_row(item_id)} [role=progressbar]');"
                       "  if (bar) window.__percents.push(Number(bar.getAttribute('aria-valuenow')));"
                       "}).observe(document.getElementById('app'), {childList: true, subtree: true, attributes: true});")
        self.s.click(button)
        self.s.wait_for(f"return document.querySelector('.downloads-view {task_row(item_id)}') !== null")
        # The package comes in pieces that the test lets go: the bar stands at the share of the first piece, then
        # at that of half of them, until the rest are let go.
        shows = "const p = window.__percents; return p.length > 0 && p[p.length - 1] === arguments[0]"
        self.s.wait_for(shows, 30, shown_share(1))
        half = (MACHINE.pieces - 1) // 2
        MACHINE.let_pieces_go(half)
        self.s.wait_for(shows, 30, shown_share(1 + half))
        MACHINE.let_pieces_go(MACHINE.pieces - 1 - half)
        self.s.wait_for(f"const b = document.querySelector('{task_row(item_id)} .badge');"
                        "return b && b.textContent === '已完成'", 60)
        percents = self.s.execute("return window.__percents")
        self.assertEqual(percents[-1], 100)
        self.assertEqual(percents, sorted(percents))
        self.assertGreater(len(set(percents)), 2, percents)
        self.assertEqual(self.text(f"{task_row(item_id)} .task-error"), "已完成完整性校验并写入安装记录")
        self.s.screenshot("page-downloads-completed.png")

        self.s.click('.nav-item[data-nav="installed"]')
        self.s.wait_for("return document.querySelector('.installed-row') !== null && "
                        f"{PAGE}.state.installed.some((r) => r.installed_paths.length > 1)", 15)
        self.assertEqual(self.text(".installed-row h3"), "Vorn 全景工具")
        code = self.text(".installed-row .row-code")
        self.assertTrue(code.startswith("v1.4.0 · "), code)
        self.assertEqual(os.path.realpath(code.split(" · ", 1)[1]), os.path.realpath(MACHINE.plugins))
        for name in PACKAGE_FILES:
            self.assertTrue(os.path.exists(os.path.join(MACHINE.plugins, name)), name)
        self.s.screenshot("page-installed.png")

        self.s.click(f'[data-action="uninstall-item"][data-item-id="{item_id}"]')
        self.s.wait_for("const t = document.querySelector('.toast'); return t && t.textContent === '项目已卸载'", 15)
        self.assertEqual(entries_left(MACHINE.plugins), [])
        self.assertEqual(self.text(".installed-view .empty-state h3"), "还没有安装项目")

    def test_a_wrong_digest_fails_in_the_downloads_view_and_its_retry_runs_again(self):
        item_id = "vorn-sketch-wrong"
        self.serve_sketchup_catalog([page_item(item_id, sha256="0" * 64)])
        self.reload_page()
        self.s.click(f'.catalog-grid [data-action="start-install"][data-item-id="{item_id}"]')
        failed = f"const b = document.querySelector('{task_row(item_id)} .badge'); return b && b.textContent === '失败'"
        self.s.wait_for(failed, 60)
        self.assertTrue(self.text(f"{task_row(item_id)} .task-error").startswith("verification failed: SHA-256 mismatch"))
        self.assertTrue(self.text(".toast").startswith("安装失败：verification failed: SHA-256 mismatch"))
        self.assertEqual(self.text(".status-bar .status-text"), self.text(f"{task_row(item_id)} .task-error"))
        self.s.screenshot("page-downloads-failed.png")
        retry = f'[data-action="retry-install"][data-item-id="{item_id}"]'
        self.assertEqual(self.text(retry), "重试安装")
        # The retry's task events, as the page receives them: however fast the retry fails, each is kept.
        self.assertIs(self.s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__retried = [];"
            f"window.__CASTWELL__.listen('{EVENT}', (e) => {{"
            "  if (e.payload.item_id === arguments[0]) window.__retried.push(e.payload.status);"
            "}).then((un) => { window.__unlistenRetry = un; done(true); }, (e) => done(String(e)));", item_id), True)
        self.addCleanup(self.s.execute_async,
                        "const done = arguments[arguments.length - 1]; window.__unlistenRetry().then(() => done(1));")
        self.s.click(retry)
        # The retry is a new task of the same id: it goes back through the active statuses, then fails again.
        statuses = self.s.wait_for("const s = window.__retried;"
                                   "return s.length > 0 && s[s.length - 1] === 'failed' && s", 60)
        self.assertEqual(statuses[0], "queued", statuses)
        self.assertEqual(set(statuses[:-1]), {"queued", "downloading"}, statuses)
        self.s.wait_for(failed, 60)
        rows = self.s.execute(f"return {PAGE}.state.downloads.filter((r) => r.item_id === '{item_id}').length")
        self.assertEqual(rows, 1)
        self.assertEqual(entries_left(MACHINE.plugins), [])


if __name__ == "__main__":
    unittest.main()
