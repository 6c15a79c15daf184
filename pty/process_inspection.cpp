// Questions about the programs on a pane's terminal, answered from /proc and
// the terminal's own settings, read fresh on every call.
#include "pty/process_inspection.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "core/unique_fd.h"
#include "pty/pane_process.h"
#include "core/text_helpers.h"

namespace talvenrik {

namespace {

// Bounds the walk up the parents. The process scan is not taken at one instant, so its parent
// links could in principle form a loop.
constexpr int kAncestorSteps = 64;
constexpr std::size_t kIdleChildLimit = 32;
constexpr std::size_t kSignalListCapacity = 256;

// "/proc/<pid>/<name>" into a buffer of kProcPathSize bytes.
constexpr std::size_t kProcPathSize = 64;
void procPath(char (&buffer)[kProcPathSize], std::int64_t pid, const char* name) {
  std::snprintf(buffer, sizeof buffer, "/proc/%lld/%s", static_cast<long long>(pid), name);
}

// Holding the directory open ties later openat reads to this one process: if it exits and its pid
// is reused, those reads fail instead of describing the newcomer.
UniqueFd openProcDirectory(std::int64_t pid) {
  char path[kProcPathSize];
  procPath(path, pid, "");
  return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// One read of at most capacity bytes of a file; -1 on failure.
ssize_t readOnce(int directory, const char* name, char* buffer, std::size_t capacity) {
  // Without a directory, name must be a full path; with one, it is looked up relative to that
  // directory.
  UniqueFd file(directory >= 0 ? ::openat(directory, name, O_RDONLY | O_CLOEXEC) : ::open(name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return -1;
  ssize_t got;
  do {
    got = ::read(file.get(), buffer, capacity);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Reads a decimal number of at most `limit`; false without digits or on
// overflow.
bool readDecimal(const char*& cursor, const char* end, std::uint64_t limit, std::uint64_t& value) {
  if (cursor == end || !isAsciiDigit(*cursor)) return false;
  value = 0;
  while (cursor != end && isAsciiDigit(*cursor)) {
    const std::uint64_t digit = static_cast<std::uint64_t>(*cursor - '0');
    // Tests before multiplying, so value never passes the limit. With INT32_MAX and value
    // 214748364, a digit 7 gives (2147483647 - 7) / 10 = 214748364 and is accepted, while 8 gives
    // 214748363 and is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
    ++cursor;
  }
  return true;
}

void skipSpaces(const char*& cursor, const char* end) {
  while (cursor != end && *cursor == ' ') ++cursor;
}

// The program name in a stat line stands in parentheses and may itself hold spaces or ')'. Only
// the last ')' reliably ends it, as in "12 (a) b) S 1", where the state is S.
const char* lastParen(const char* text, std::size_t length) {
  for (std::size_t i = length; i > 0; --i) {
    if (text[i - 1] == ')') return text + i - 1;
  }
  return nullptr;
}

// Steps over `count` fields after the last ')' (a field ends at a space or
// a newline) and reads the next one whole as a decimal number.
bool statField(const char* text, std::size_t length, int count, std::uint64_t& value) {
  const char* end = text + length;
  const char* cursor = lastParen(text, length);
  if (cursor == nullptr) return false;
  ++cursor;
  // Counting starts at the state letter, so count 0 would be the state, 1 the parent, 2 the group,
  // 3 the session, 6 the flags and 19 the start time.
  for (int field = 0; field < count; ++field) {
    while (cursor != end && (*cursor == ' ' || *cursor == '\n')) ++cursor;
    while (cursor != end && *cursor != ' ' && *cursor != '\n') ++cursor;
  }
  while (cursor != end && (*cursor == ' ' || *cursor == '\n')) ++cursor;
  if (!readDecimal(cursor, end, UINT64_MAX, value)) return false;
  return cursor == end || *cursor == ' ' || *cursor == '\n';
}

std::uint8_t stateCode(std::uint8_t letter) {
  switch (letter) {
    case 'R': return kProcessStateRunning;
    case 'S':
    case 'D':
    case 'I': return kProcessStateSleeping;
    case 'T':
    case 't': return kProcessStateStopped;
    case 'Z': return kProcessStateZombie;
    default: return kProcessStateOther;
  }
}

// The whole name is a decimal number above 0.
bool numericName(const char* name, std::int64_t& pid) {
  const char* cursor = name;
  const char* end = name + std::strlen(name);
  std::uint64_t value = 0;
  // The cursor must have reached the end, which turns down a name such as "12a" whose leading
  // digits alone would parse.
  if (!readDecimal(cursor, end, INT32_MAX, value) || cursor != end || value == 0) return false;
  pid = static_cast<std::int64_t>(value);
  return true;
}

using ProcessIndex = std::unordered_map<std::int32_t, const ProcessLink*>;

// The index holds pointers into the scan, so the vector must outlive it and must not grow or be
// reordered meanwhile.
ProcessIndex indexScan(const std::vector<ProcessLink>& scan) {
  ProcessIndex index;
  index.reserve(scan.size());
  for (const ProcessLink& link : scan) index.emplace(link.pid, &link);
  return index;
}

// Whether root is pid's parent or one of up to 63 further ancestors.
bool descendsFrom(const ProcessLink& process, std::int32_t root, const ProcessIndex& index) {
  std::int32_t ancestor = process.ppid;
  for (int step = 0; step < kAncestorSteps; ++step) {
    // Compared before the cut-off below, so a root of 1 can still match. The walk starts at the
    // parent, which means a process does not count as its own descendant; callers test that case
    // themselves.
    if (ancestor == root) return true;
    if (ancestor < 2) return false;
    const auto found = index.find(ancestor);
    if (found == index.end()) return false;
    ancestor = found->second->ppid;
  }
  return false;
}

}  // namespace

std::string readProcComm(std::int64_t pid) {
  if (pid <= 0) return {};
  char path[kProcPathSize];
  procPath(path, pid, "comm");
  char buffer[64];
  const ssize_t got = readOnce(-1, path, buffer, sizeof buffer);
  if (got <= 0) return {};
  std::size_t length = static_cast<std::size_t>(got);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\0')) --length;
  return std::string(buffer, length);
}

std::string readProcCwd(std::int64_t pid) {
  if (pid <= 0) return {};
  char path[kProcPathSize];
  procPath(path, pid, "cwd");
  char buffer[4096];
  const ssize_t got = ::readlink(path, buffer, sizeof buffer);
  // readlink adds no terminator and cuts long targets silently. A completely filled buffer may
  // therefore be a shortened path, and it is refused.
  if (got < 1 || got > 4095) return {};
  return std::string(buffer, static_cast<std::size_t>(got));
}

// Yields only the first child listed for the main thread, or 0 when there is none or the list
// cannot be read. A buffer of 256 bytes suffices because the rest of the list is ignored.
std::int32_t readProcChildren(std::int64_t pid) {
  if (pid <= 0) return 0;
  char path[kProcPathSize];
  std::snprintf(path, sizeof path, "/proc/%lld/task/%lld/children", static_cast<long long>(pid),
                static_cast<long long>(pid));
  char buffer[256];
  const ssize_t got = readOnce(-1, path, buffer, sizeof buffer);
  if (got <= 0) return 0;
  const char* cursor = buffer;
  const char* end = buffer + got;
  skipSpaces(cursor, end);
  std::uint64_t child = 0;
  if (!readDecimal(cursor, end, INT32_MAX, child)) return 0;
  return static_cast<std::int32_t>(child);
}

// Takes the state, parent and group that directly follow the name, and gives nothing if any of
// them is missing. The state letter is passed on unjudged, so callers that must not see a zombie
// check for it.
std::optional<ParsedProcStat> parseProcStat(const char* text, std::size_t length) {
  const char* end = text + length;
  const char* cursor = lastParen(text, length);
  if (cursor == nullptr) return std::nullopt;
  ++cursor;
  skipSpaces(cursor, end);
  if (cursor == end) return std::nullopt;
  ParsedProcStat parsed;
  parsed.state = *cursor++;
  skipSpaces(cursor, end);
  std::uint64_t parent = 0;
  if (!readDecimal(cursor, end, UINT32_MAX, parent)) return std::nullopt;
  skipSpaces(cursor, end);
  std::uint64_t group = 0;
  if (!readDecimal(cursor, end, UINT32_MAX, group)) return std::nullopt;
  parsed.ppid = static_cast<std::int32_t>(static_cast<std::uint32_t>(parent));
  parsed.pgrp = static_cast<std::int32_t>(static_cast<std::uint32_t>(group));
  return parsed;
}

ProcStat readProcStat(std::int64_t pid) {
  ProcStat result;
  const UniqueFd directory = openProcDirectory(pid);
  if (!directory.valid()) return result;
  char buffer[4096];
  const ssize_t got = readOnce(directory.get(), "stat", buffer, sizeof buffer);
  // A full buffer may mean the text was cut off, so it counts as a failure.
  if (got <= 0 || static_cast<std::size_t>(got) == sizeof buffer) return result;
  const auto length = static_cast<std::size_t>(got);
  std::uint64_t startTime = 0;
  if (!statField(buffer, length, 19, startTime)) return result;
  const std::optional<ParsedProcStat> parsed = parseProcStat(buffer, length);
  // A dead process still has a stat entry until it is reaped, but it cannot vouch for a live one,
  // so ok stays unset.
  if (!parsed || parsed->state == 'Z' || parsed->state == 'X') return result;
  result.ppid = parsed->ppid;
  result.pgrp = parsed->pgrp;
  result.startTime = startTime;
  result.reserved = 0;
  result.ok = true;
  return result;
}

// Unlike readProcStat, this accepts zombies, since they are still links in the process tree. All
// fields come through one open directory, and its owner supplies the uid. The pid and ok are
// filled in last, after every read has succeeded.
ProcessLink readProcEntry(std::int64_t pid) {
  ProcessLink link;
  const UniqueFd directory = openProcDirectory(pid);
  if (!directory.valid()) return link;
  char buffer[512];
  const ssize_t got = readOnce(directory.get(), "stat", buffer, sizeof buffer);
  if (got <= 0) return link;
  const std::optional<ParsedProcStat> parsed = parseProcStat(buffer, static_cast<std::size_t>(got));
  std::uint64_t session = 0;
  if (!parsed || !statField(buffer, static_cast<std::size_t>(got), 3, session) || session > INT32_MAX) return link;
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) return link;
  link.pid = static_cast<std::int32_t>(pid);
  link.ppid = parsed->ppid;
  link.pgrp = parsed->pgrp;
  link.session = static_cast<std::int32_t>(session);
  link.uid = status.st_uid;
  link.state = static_cast<std::uint8_t>(parsed->state);
  link.ok = true;
  return link;
}

// Processes may start or exit during the walk, so the result is not a consistent picture. An entry
// that vanishes before it is read is left out, and a /proc that cannot be opened gives an empty
// list.
std::vector<ProcessLink> scanProcesses() {
  std::vector<ProcessLink> links;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return links;
  links.reserve(512);
  while (const dirent* entry = ::readdir(proc)) {
    std::int64_t pid = 0;
    if (!numericName(entry->d_name, pid)) continue;
    const ProcessLink link = readProcEntry(pid);
    if (link.ok) links.push_back(link);
  }
  ::closedir(proc);
  return links;
}

bool isAncestorProcess(std::int32_t ancestor, std::int32_t pid) {
  if (ancestor <= 0) return false;
  // A process counts as its own ancestor here, and this answer needs no scan.
  if (ancestor == pid) return true;
  const std::vector<ProcessLink> scan = scanProcesses();
  const ProcessIndex index = indexScan(scan);
  const auto self = index.find(pid);
  if (self == index.end()) return false;
  return descendsFrom(*self->second, ancestor, index);
}

SignalInfo readProcSignalInfo(std::int64_t pid, std::int32_t expectedParent, bool checkParent) {
  SignalInfo info;
  const UniqueFd directory = openProcDirectory(pid);
  if (!directory.valid()) return info;
  char buffer[512];
  const ssize_t got = readOnce(directory.get(), "stat", buffer, sizeof buffer);
  if (got <= 0) return info;
  const auto length = static_cast<std::size_t>(got);
  std::uint64_t flags = 0;
  if (!statField(buffer, length, 6, flags)) return info;
  const std::optional<ParsedProcStat> parsed = parseProcStat(buffer, length);
  if (!parsed) return info;
  // Leaving before the status file is read matters to isForegroundIdle, which calls this for every
  // process on the system but wants only one parent's children.
  if (checkParent && parsed->ppid != expectedParent) return info;

  char status[4096];
  const ssize_t statusLength = readOnce(directory.get(), "status", status, sizeof status);
  // An unreadable status is not a failure: ignoresInterrupt keeps its default and the rest of the
  // answer is still given.
  if (statusLength > 0) {
    const std::string_view text(status, static_cast<std::size_t>(statusLength));
    std::size_t line = 0;
    while (line < text.size()) {
      std::size_t next = text.find('\n', line);
      if (next == std::string_view::npos) next = text.size();
      std::string_view current = text.substr(line, next - line);
      if (current.starts_with("SigIgn:")) {
        current.remove_prefix(7);
        while (!current.empty() && (current[0] == ' ' || current[0] == '\t')) current.remove_prefix(1);
        while (current.size() > 1 && current[0] == '0') current.remove_prefix(1);
        std::uint64_t mask = 0;
        std::size_t digits = 0;
        bool valid = !current.empty();
        for (const char c : current) {
          int value;
          if (isAsciiDigit(c)) value = c - '0';
          else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
          else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
          else break;
          // Sixteen hex digits fill the 64-bit mask, so one more would push bits out. Leading
          // zeros were stripped above and do not count.
          if (++digits > 16) {
            valid = false;
            break;
          }
          mask = (mask << 4) | static_cast<std::uint64_t>(value);
        }
        // Signal n occupies bit n - 1, so SIGINT, number 2, is bit 0x2. A mask of 1006 has it set
        // and one of 1004 does not.
        if (valid && digits > 0) info.ignoresInterrupt = (mask & 0x2) != 0;
        break;
      }
      line = next + 1;
    }
  }
  info.pid = static_cast<std::int32_t>(pid);
  info.ppid = parsed->ppid;
  info.hasExeced = (flags & 0x40) == 0;
  info.zombie = parsed->state == 'Z';
  info.ok = true;
  return info;
}

// Works in two passes: the first picks the root and its descendants from the scan, and the second
// reads the command line and user of those picked only. Owners and letters run parallel to
// entries, so the three must be filled together.
std::int32_t collectProcessEntries(std::int32_t root, std::int32_t foregroundGroup, std::string_view tty,
                                   ProcessEntry* entries, std::size_t capacity) {
  if (capacity == 0) return 0;
  const std::vector<ProcessLink> scan = scanProcesses();
  const ProcessIndex index = indexScan(scan);
  std::size_t filled = 0;
  std::vector<std::uint32_t> owners;
  std::vector<std::uint8_t> letters;
  for (const ProcessLink& link : scan) {
    // Entries past the capacity are dropped without notice, and the returned count cannot tell a
    // full list from a cut one.
    if (filled == capacity) break;
    if (link.pid == 0) continue;
    if (link.pid != root && !descendsFrom(link, root, index)) continue;
    ProcessEntry& entry = entries[filled++];
    entry = ProcessEntry{};
    entry.pid = link.pid;
    entry.ppid = link.ppid;
    entry.pgrp = link.pgrp;
    entry.foreground = foregroundGroup != 0 && link.pgrp == foregroundGroup;
    entry.isRoot = link.pid == root;
    entry.tty = std::string(tty);
    owners.push_back(link.uid);
    letters.push_back(link.state);
  }
  for (std::size_t i = 0; i < filled; ++i) {
    ProcessEntry& entry = entries[i];
    char path[kProcPathSize];
    procPath(path, entry.pid, "cmdline");
    std::string commandLine(8192, '\0');
    const ssize_t got = readOnce(-1, path, commandLine.data(), commandLine.size());
    commandLine.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // Arguments are separated by zero bytes. "/usr/bin/vim", zero, "a.txt", zero becomes
    // "/usr/bin/vim a.txt" once the trailing space is gone, and the name taken below is "vim".
    for (char& c : commandLine) {
      if (c == '\0') c = ' ';
    }
    while (!commandLine.empty() && commandLine.back() == ' ') commandLine.pop_back();
    std::string_view firstWord = std::string_view(commandLine).substr(0, commandLine.find(' '));
    const std::size_t slash = firstWord.rfind('/');
    if (slash != std::string_view::npos) firstWord.remove_prefix(slash + 1);
    // The name must be copied before the next statement, because firstWord points into
    // commandLine, which is then moved away. Processes with an empty command line, such as
    // zombies, fall back to the kernel's short name.
    entry.name = firstWord.empty() ? readProcComm(entry.pid) : std::string(firstWord);
    entry.commandLine = commandLine.empty() ? entry.name : std::move(commandLine);
    // getpwuid_r keeps this usable from any thread.
    passwd record{};
    passwd* found = nullptr;
    char scratch[1024];
    // If the record does not fit in scratch or the uid is unknown, the user stays empty and the
    // entry is still listed.
    if (::getpwuid_r(owners[i], &record, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
      entry.user = found->pw_name;
    }
    entry.state = stateCode(letters[i]);
  }
  return static_cast<std::int32_t>(filled);
}

// Ties a terminal descriptor to the process leading its session. The leader's identity is read
// before and after the slow ancestry scan and must agree, so a pid that changed hands in between
// is refused. Every early return leaves valid unset.
TerminalDescriptorInfo inspectTerminalDescriptor(int descriptor, std::int32_t clientPid) {
  TerminalDescriptorInfo info;
  const pid_t leader = ::tcgetsid(descriptor);
  // Covers the -1 of a failed call as well as process 1.
  if (leader <= 1) return info;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISCHR(status.st_mode)) return info;
  winsize size{};
  if (::ioctl(descriptor, TIOCGWINSZ, &size) != 0) return info;
  const ProcStat first = readProcStat(leader);
  if (!first.ok || (first.startTime == 0 && first.reserved == 0) || first.pgrp != leader) return info;
  if (!isAncestorProcess(clientPid, leader)) return info;
  const ProcStat second = readProcStat(leader);
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (!second.ok || second.startTime != first.startTime || second.reserved != first.reserved ||
      second.pgrp != first.pgrp)
    return info;
  // Asked again at the end, since the terminal may have passed to another session while the leader
  // was inspected.
  if (::tcgetsid(descriptor) != leader) return info;
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return info;
  info.sessionLeader = leader;
  info.startTime = first.startTime;
  info.reserved = first.reserved;
  info.device = status.st_dev;
  info.inode = status.st_ino;
  info.valid = true;
  return info;
}

// --- the pane's questions ---------------------------------------------------

std::string PaneProcess::foregroundProcessName() {
  if (!master_.valid()) return {};
  // The foreground group's id is also the pid of its leader. If that leader has already exited, no
  // name is found and the pane's own process answers instead.
  const pid_t group = ::tcgetpgrp(master_.get());
  if (group > 0) {
    std::string name = readProcComm(group);
    if (!name.empty()) return name;
  }
  return readProcComm(record().pid);
}

std::string PaneProcess::foregroundWorkingDirectory() {
  if (!master_.valid()) return {};
  const pid_t group = ::tcgetpgrp(master_.get());
  if (group > 0) {
    std::string directory = readProcCwd(group);
    if (!directory.empty()) return directory;
  }
  return readProcCwd(record().pid);
}

// Idle means that no program other than the shell appears to be using the terminal. The cheap
// answers come first, and only a foreground leader that they do not settle leads to a walk through
// /proc.
bool PaneProcess::isForegroundIdle() {
  if (!master_.valid() || record().exited) return true;
  reapChild();
  // Asked a second time because reapChild may just have noticed the exit.
  if (record().exited) return true;
  const pid_t group = ::tcgetpgrp(master_.get());
  if (group <= 0 || group == record().pid) return true;

  std::int32_t shell = record().pid;
  if (loginShellPid_ > 0) {
    shell = loginShellPid_;
  } else if (record().pid > 0 && readProcComm(record().pid) == "login") {
    shell = readProcChildren(record().pid);
    // Only a shell that was found is remembered; while login has not started one yet, the next
    // call looks again.
    if (shell != 0) loginShellPid_ = shell;
  }
  if (group == shell) return true;

  const SignalInfo leader = readProcSignalInfo(group, 0, false);
  // A leader that is gone, a zombie or still without its own program proves nothing, so the
  // decision then falls to its children.
  if (leader.ok && !leader.zombie && leader.hasExeced) {
    if (leader.ppid == shell) return false;
    if (!leader.ignoresInterrupt) return false;
  }

  // A leader that ignores interrupts (a pager, a wrapper) is idle only when
  // none of its children would take one.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  std::array<SignalInfo, kIdleChildLimit> children{};
  std::size_t found = 0;
  while (const dirent* entry = ::readdir(proc)) {
    std::int64_t pid = 0;
    if (!numericName(entry->d_name, pid)) continue;
    const SignalInfo child = readProcSignalInfo(pid, group, true);
    if (!child.ok) continue;
    if (found < kIdleChildLimit) children[found] = child;
    // Counts children beyond the array as well, so that the check after the loop can see there
    // were too many and answer busy rather than judge from the first 32.
    ++found;
  }
  ::closedir(proc);
  if (found > kIdleChildLimit) return false;
  for (std::size_t i = 0; i < found; ++i) {
    const SignalInfo& child = children[i];
    if (!child.zombie && child.hasExeced && !child.ignoresInterrupt) return false;
  }
  return true;
}

TerminalModes PaneProcess::terminalModes() {
  TerminalModes modes;
  termios settings{};
  if (!master_.valid() || ::tcgetattr(master_.get(), &settings) != 0) return modes;
  modes.echo = (settings.c_lflag & ECHO) != 0;
  modes.canonical = (settings.c_lflag & ICANON) != 0;
  modes.signals = (settings.c_lflag & ISIG) != 0;
  modes.flushOnInterrupt = (settings.c_lflag & NOFLSH) == 0;
  modes.interruptChar = settings.c_cc[VINTR];
  // On Linux a control character of 0 means that the key is switched off, so no typed byte
  // triggers it.
  modes.hasInterrupt = modes.interruptChar != 0;
  modes.quitChar = settings.c_cc[VQUIT];
  modes.hasQuit = modes.quitChar != 0;
  modes.suspendChar = settings.c_cc[VSUSP];
  modes.hasSuspend = modes.suspendChar != 0;
  modes.eraseChar = settings.c_cc[VERASE];
  modes.hasErase = modes.eraseChar != 0;
  modes.valid = true;
  return modes;
}

std::int32_t PaneProcess::listProcesses(ProcessEntry* entries, std::size_t capacity) {
  if (capacity == 0 || !master_.valid()) return 0;
  std::int32_t root = record().pid;
  // Without a known pid the terminal's session leader serves as the root of the tree.
  if (root <= 0) root = ::tcgetsid(master_.get());
  if (root <= 0) return 0;
  const pid_t group = ::tcgetpgrp(master_.get());
  // No process belongs to group -1, so nothing is marked as foreground when the group is unknown.
  return collectProcessEntries(root, group > 0 ? group : -1, ttyName(), entries, capacity);
}

bool PaneProcess::signalProcessGroup(std::int32_t group, std::int32_t signal) {
  // killpg with group 0 would hit the caller's own group, and signal 0 would only probe without
  // delivering anything.
  if (group <= 1 || signal <= 0) return false;
  if (isAdopted() && !adoptedProcessMatches()) return false;
  std::vector<ProcessEntry> entries(kSignalListCapacity);
  const std::int32_t count = listProcesses(entries.data(), entries.size());
  for (std::int32_t i = 0; i < count; ++i) {
    // The group is signalled only if one of the first 256 listed processes of this pane belongs to
    // it, which keeps a stale or foreign group number from reaching other programs.
    if (entries[static_cast<std::size_t>(i)].pgrp == group) return ::killpg(group, signal) == 0;
  }
  return false;
}

bool PaneProcess::adoptedProcessMatches() {
  if (!master_.valid() || !identity_.adopted || record().exited || record().pid <= 1) return false;
  const std::int32_t pid = record().pid;
  const ProcStat stat = readProcStat(pid);
  // A pid alone can be reused, so the start time recorded in identity_ must match too, and the
  // process must still lead its own group.
  if (!stat.ok || stat.startTime != identity_.startTime || stat.reserved != identity_.reserved || stat.pgrp != pid)
    return false;
  return ::tcgetsid(master_.get()) == pid;
}

}  // namespace talvenrik
