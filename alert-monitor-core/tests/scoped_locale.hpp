#pragma once
// Test helper: switches the process to a Turkish locale for one scope, whose rules turn "i" into a dotted
// capital I (U+0130). When the system lacks the locale it is generated with localedef into a folder of the
// helper's own; without localedef the scope stays in the "C" locale and active() is false.

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvane::testing {

class ScopedTurkishLocale {
 public:
  ScopedTurkishLocale()
      : folder_(std::filesystem::temp_directory_path() / ("tr-locale-" + std::to_string(::getpid()))) {
    active_ = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
    if (active_) return;
    std::filesystem::create_directories(folder_);
    std::string command = "localedef -i tr_TR -f UTF-8 '" + (folder_ / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      ::setenv("LOCPATH", folder_.c_str(), 1);
      active_ = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
    }
  }
  ~ScopedTurkishLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ScopedTurkishLocale(const ScopedTurkishLocale&) = delete;
  ScopedTurkishLocale& operator=(const ScopedTurkishLocale&) = delete;

  bool active() const { return active_; }

 private:
  std::filesystem::path folder_;
  bool active_ = false;
};

}  // namespace quorvane::testing
