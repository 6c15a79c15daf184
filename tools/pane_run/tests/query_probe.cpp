// query-probe: a program for the end-to-end tests that talks to its terminal
// the way conformance scripts do. Each argument is one query (C escapes \e
// and \\ are understood); the probe writes it, waits up to one second for a
// whole answer, and prints the answer on its own line with ESC shown as "^[",
// or "(none)" when none came in time. Then the next query.

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::string unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '\\' && p[1] == 'e') {
      out.push_back('\x1b');
      ++p;
    } else if (*p == '\\' && p[1] == '\\') {
      out.push_back('\\');
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

// An answer is whole at ST for a control string, at a final byte for CSI.
bool complete(const std::string& answer) {
  if (answer.size() < 3 || answer[0] != '\x1b') return false;
  if (answer[1] == 'P' || answer[1] == ']') {
    return answer.size() >= 4 && answer[answer.size() - 2] == '\x1b' && answer.back() == '\\';
  }
  if (answer[1] == '[') {
    const auto last = static_cast<unsigned char>(answer.back());
    return last >= 0x40 && last <= 0x7E;
  }
  return false;
}

std::string shown(const std::string& answer) {
  std::string out;
  for (const char c : answer) {
    if (c == '\x1b') {
      out += "^[";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02x>", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  termios saved{};
  if (::tcgetattr(0, &saved) != 0) return 2;
  termios raw = saved;
  ::cfmakeraw(&raw);
  ::tcsetattr(0, TCSANOW, &raw);
  std::string lines;
  for (int i = 1; i < argc; ++i) {
    const std::string query = unescape(argv[i]);
    if (::write(1, query.data(), query.size()) != static_cast<ssize_t>(query.size())) return 2;
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!complete(answer)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buffer[512];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    lines += answer.empty() ? "(none)" : shown(answer);
    lines += "\r\n";
  }
  ::tcsetattr(0, TCSANOW, &saved);
  // Clear what the queries may have left, then show the answers.
  const std::string page = "\x1b[H\x1b[2J" + lines;
  return ::write(1, page.data(), page.size()) == static_cast<ssize_t>(page.size()) ? 0 : 2;
}
