#pragma once
// Entry names as the archivers of Chinese Windows store them (its compressed
// folders, 7-Zip and WinRAR by default): the bytes in code page 936 (GBK),
// without the UTF-8 flag. Each constant is the stored bytes; the comment gives
// the text they stand for. A hexadecimal escape takes every hexadecimal digit
// after it, hence the split literals.

#include <string>

namespace castwell::core::legacy_names {

inline const std::string kMaterials = "\xB2\xC4\xD6\xCA\xB0\xFC/";                         // 材质包/
inline const std::string kWoodGrain = "\xB2\xC4\xD6\xCA\xB0\xFC/\xC4\xBE\xCE\xC6 01.jpg";  // 材质包/木纹 01.jpg
inline const std::string kReadme = "\xCB\xB5\xC3\xF7.txt";                                 // 说明.txt
inline const std::string kTextures = "\xCC\xF9\xCD\xBC/";                                  // 贴图/
inline const std::string kBrickWall = "\xCC\xF9\xCD\xBC/\xD7\xA9\xC7\xBD.png";             // 贴图/砖墙.png
// Four characters whose second byte is 0x5C, the backslash: 淺 9C 5C, 誠 D5 5C, 衆 D0 5C, 禱 B6 5C.
inline const std::string kBackslashTrails = "\x9C\\\xD5\\\xD0\\\xB6\\";  // 淺誠衆禱
inline const std::string kTable = "\xB1\xED";                            // 表
inline const std::string kMiddle = "\xD6\xD0";                           // 中 (after 啊 in GBK, before it in UTF-8)
inline const std::string kAh = "\xB0\xA1";                               // 啊
inline const std::string kPlugin = "\xB2\xE5\xBC\xFE";                   // 插件
// A character outside GBK, in GB18030's four-byte form: U+20000.
inline const std::string kFourByte =
    "\x95"
    "2"
    "\x82"
    "6";  // 𠀀

}  // namespace castwell::core::legacy_names
