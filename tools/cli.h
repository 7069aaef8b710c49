// The command line of psdcomp: its commands, their options and their help,
// all from one table (tools/cli.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atlas.h"
#include "groups.h"
#include "output/png.h"

namespace psdcomp {

struct Arguments {
  std::string command;  // info, flatten, grade, groups, atlas or demo
  std::vector<std::string> documents;  // the operands: for grade, the document and the image
  std::optional<std::string> output, samples, diff;
  bool flipY = false, compare = false, json = false, strict = false, stored = false;
  int threads = 1;  // default: one per core
  int pngLevel = kDefaultPngLevel;
  std::vector<GroupChoice> groups;
  GroupSelection selection = GroupSelection::kAll;
  AtlasOptions atlas;
  std::optional<uint64_t> maxMemory;  // bytes
  std::optional<std::string> help;    // asked for help or the version: print this and stop
};

// Parses the arguments after the program's name. Throws Error (usage) with
// one line for a wrong command line.
Arguments ParseArguments(const std::vector<std::string>& args);

// The help of one command, or of the tool when `command` is empty.
std::string HelpText(const std::string& command = {});

// Parses a byte count: a whole number with an optional K, M, G or T (powers
// of 1024) and an optional B ("512M", "2GB", "1048576"). Nothing when the
// text is not one.
std::optional<uint64_t> ParseByteCount(const std::string& text);

}  // namespace psdcomp
