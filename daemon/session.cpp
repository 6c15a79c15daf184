#include "daemon/session.h"

#include <utility>

#include "daemon/session_input_sink.h"

namespace talvenrik {

Session::Session() = default;

Session::~Session() {
  inputEncoder.reset();
  inputSink.reset();
  paneProcess.reset();
}

void Session::recordInputFailure(std::string text) {
  inputFailed = true;
  inputFailure = std::move(text);
}

}  // namespace talvenrik
