// The simulated tokens' folders: where each thing lives and how its small
// "key = value" files are read and written. See README.md beside this file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skfsim {

using Bytes = std::vector<unsigned char>;
using Conf = std::map<std::string, std::string>;

// <KESTA_ROOT>/skf (or /tmp/kesta-skf without KESTA_ROOT).
std::string tokens_root();

// A token name, application, container or file name as one path component:
// bytes outside [A-Za-z0-9_-] (and '.') become %XX, so that any name the
// caller gives stays inside its folder.
std::string encode_name(const std::string &name);
std::string decode_name(const std::string &component);

// Sorted decoded names of the sub-folders (or files) of a folder.
std::vector<std::string> list_names(const std::string &dir, bool folders);

bool read_file(const std::string &path, Bytes &out);
// Written to a temporary file beside it and renamed over the old one.
bool write_file(const std::string &path, const Bytes &data);
bool remove_tree(const std::string &path);

std::optional<Conf> read_conf(const std::string &path);
bool write_conf(const std::string &path, const Conf &conf);
// Numbers are decimal or 0x-prefixed hexadecimal.
uint32_t conf_u32(const Conf &c, const std::string &key, uint32_t dflt);
std::string conf_str(const Conf &c, const std::string &key, const std::string &dflt = {});

}  // namespace skfsim
