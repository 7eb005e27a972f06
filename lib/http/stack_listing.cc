#include "lib/http/stack_listing.h"

#include <dlfcn.h>

#include <boost/stacktrace/frame.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace http {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string module_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fname) return info.dli_fname;
  return "???";
}

}  // namespace

const std::vector<std::string>* SourceCache::lines(const std::string& file) {
  if (auto it = files_.find(file); it != files_.end()) return it->second.get();
  if (files_.size() >= max_files) files_.clear();
  std::unique_ptr<std::vector<std::string>> lines;
  std::ifstream in(file, std::ios::binary);
  if (in) {
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0);
    if (size >= 0 && static_cast<std::size_t>(size) <= max_file_bytes) {
      lines = std::make_unique<std::vector<std::string>>();
      for (std::string line; std::getline(in, line);) lines->push_back(std::move(line));
    }
  }
  return files_.emplace(file, std::move(lines)).first->second.get();
}

std::string stack_listing(const std::vector<void*>& frames, SourceCache& cache) {
  std::string out;
  char buf[64];
  for (void* address : frames) {
    // A return address points after the call; the call itself is one byte back.
    const boost::stacktrace::frame call(
        reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(static_cast<char*>(address) - 1));
    std::string file = call.source_file();
    const std::size_t line = file.empty() ? 0 : call.source_line();
    if (file.empty()) file = module_of(address);
    std::snprintf(buf, sizeof buf, ":%zu (0x%zx)\n", line, reinterpret_cast<std::size_t>(address));
    out.append(file).append(buf);
    if (line == 0) continue;
    const auto* source = cache.lines(file);
    if (!source) continue;
    out.append("\t").append(call.name()).append(": ");
    out.append(line <= source->size() ? trim((*source)[line - 1]) : std::string_view("???")).append("\n");
  }
  return out;
}

}  // namespace http
