#pragma once
// Test support: stand-ins for pkexec, zenity, kdialog, sudo, apt-get and
// rpm in a fresh folder. Each records its arguments (and sudo the password
// line it read, apt-get and rpm the package's mode) in "calls.log", and
// takes its exit status, standard output and standard error from the files
// "<name>.exit", "<name>.stdout" and "<name>.stderr" beside it, and first
// runs the shell lines of "<name>.before" when there are any. pkexec and
// sudo run the command they are given and pass on its status, as the real
// ones do. Header-only; tests only.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "updater/install.h"

namespace talvir::updater::testing {

inline constexpr std::string_view kProgramStub = R"SH(#!/bin/sh
d=$(dirname "$0"); n=$(basename "$0")
{ printf '%s' "$n"; for a in "$@"; do printf ' %s' "$a"; done; printf '\n'; } >> "$d/calls.log"
[ -f "$d/$n.before" ] && . "$d/$n.before"
code=0; [ -f "$d/$n.exit" ] && code=$(cat "$d/$n.exit")
case "$n" in
  pkexec)
    [ "$code" != 0 ] && exit "$code"
    exec "$@";;
  sudo)
    [ "$1" = -k ] && shift
    if [ "$1" = -S ]; then
      shift; IFS= read -r pw; printf 'password [%s]\n' "$pw" >> "$d/calls.log"
      rest=$(cat); [ -n "$rest" ] && printf 'more input [%s]\n' "$rest" >> "$d/calls.log"
    fi
    [ "$code" != 0 ] && exit "$code"
    exec "$@";;
  zenity|kdialog)
    [ -f "$d/$n.stdout" ] && cat "$d/$n.stdout"
    exit "$code";;
  *)
    for p in "$@"; do :; done
    printf 'package mode %s folder %s size %s\n' "$(stat -c %a "$p")" "$(stat -c %a "$(dirname "$p")")" \
      "$(stat -c %s "$p")" >> "$d/calls.log"
    [ -f "$d/$n.stderr" ] && cat "$d/$n.stderr" >&2
    exit "$code";;
esac
)SH";

class ProgramStubs {
 public:
  static constexpr std::string_view kAll[] = {"pkexec", "zenity", "kdialog", "sudo", "apt-get", "rpm"};

  explicit ProgramStubs(std::initializer_list<std::string_view> present = {"pkexec", "zenity", "kdialog", "sudo",
                                                                           "apt-get", "rpm"}) {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("talvir-stubs-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (std::string_view name : present) {
      auto p = dir_ / std::string(name);
      std::ofstream(p) << kProgramStub;
      ::chmod(p.c_str(), 0755);
    }
  }
  ~ProgramStubs() { std::filesystem::remove_all(dir_); }
  ProgramStubs(const ProgramStubs&) = delete;
  ProgramStubs& operator=(const ProgramStubs&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Every name, present or not: a missing one cannot be started.
  ProgramTable table() const {
    ProgramTable t;
    for (std::string_view n : kAll) t[std::string(n)] = dir_ / std::string(n);
    return t;
  }
  void exit_with(std::string_view name, int code) const { put(name, ".exit", std::to_string(code)); }
  void print(std::string_view name, std::string_view out) const { put(name, ".stdout", out); }
  void complain(std::string_view name, std::string_view err) const { put(name, ".stderr", err); }
  // When `name` runs, before it does anything else, the package file the
  // updater wrote for root is overwritten with `bytes` by the same user: the
  // swap between verification and installation.
  void swap_package_before(std::string_view name, std::string_view bytes) const {
    std::ofstream(dir_ / "swapped.pkg", std::ios::binary) << bytes;
    put(name, ".before",
        "for a in \"$@\"; do case $a in */talvir-update-*/package.*) cat \"$d/swapped.pkg\" > \"$a\";; esac; done\n");
  }

  // When `name` runs, before it does anything else, the shell line `line`
  // runs with the package file the updater wrote for root as "$a": what the
  // same user may do to it between verification and installation.
  void change_package_before(std::string_view name, std::string_view line) const {
    put(name, ".before",
        "for a in \"$@\"; do case $a in */talvir-update-*/package.*) " + std::string(line) + ";; esac; done\n");
  }

  // The log's lines as written.
  std::vector<std::string> raw_calls() const {
    std::ifstream in(dir_ / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The log's lines, with the stubs' folder left out of program paths, the
  // privileged step's script written SCRIPT, its digest DIGEST and root's
  // copy of the package COPY.
  std::vector<std::string> calls() const {
    static const std::regex digest("(talvir-update )[0-9a-f]{64} ");
    static const std::regex copy(R"(/var/tmp/talvir-update\.[A-Za-z0-9]{6}/package\.(deb|rpm))");
    std::vector<std::string> out;
    std::string prefix = dir_.string() + "/";
    for (std::string line : raw_calls()) {
      for (size_t at; (at = line.find(prefix)) != std::string::npos;) line.erase(at, prefix.size());
      if (size_t at = line.find(kVerifiedInstallScript); at != std::string::npos)
        line.replace(at, kVerifiedInstallScript.size(), "SCRIPT");
      line = std::regex_replace(std::regex_replace(line, digest, "$1DIGEST "), copy, "COPY");
      out.push_back(line);
    }
    return out;
  }

 private:
  void put(std::string_view name, std::string_view ext, std::string_view text) const {
    std::ofstream(dir_ / (std::string(name) + std::string(ext)), std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

}  // namespace talvir::updater::testing
