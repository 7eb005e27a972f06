#include <unistd.h>

#include <string>

#include "cmd/app.h"
#include "lib/log/log.h"

namespace korvel {

void setupAccessLog(App& app) {
  base::LogSink::Options options;
  options.on_dropped = [](std::uint64_t dropped, std::uint64_t total) {
    logging::print("Access log: " + std::to_string(dropped) + " lines dropped (" + std::to_string(total) +
                   " in all): the log did not take them");
  };
  app.accessLog = std::make_shared<base::LogSink>(STDOUT_FILENO, std::move(options));
}

void stopAccessLog(App& app) {
  if (app.accessLog) app.accessLog->stop(accessLogStopBound);
}

}  // namespace korvel
