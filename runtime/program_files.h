// The program's own files (the headless program, the web view's module):
// beside the running program, as a build tree has them, or where the
// install put them, at a path relative to the program's folder. Only a file
// nobody else could have put or changed there is given: a copy of dmx2kvn
// in /tmp/x would otherwise look in /tmp/libexec, where anyone may put a
// file. Never a path from the environment or the command line.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Where `name` is, in that order: beside the running program, then at each
// of `installPaths` (the install's paths to the file from the folders its
// programs are in, relative), taken from the running program's folder;
// only those that exist and that nobody else controls.
std::vector<std::string> programFiles(std::string_view name, std::initializer_list<std::string_view> installPaths);
