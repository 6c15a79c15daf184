// Fuzz target for the stores the host keeps beside its socket, as a damaged
// file presents them: the token store, the standing consent, the capability
// grants, the activity history of the token store and the event journal.
// Nothing may touch memory outside what was read, and what a reader takes
// must be written by its writer to a file the reader takes back the same.
// The daemon and the command line read the consent file with readers of
// their own; they must agree on its entries.
//
// Input layout: one byte choosing the store (its value modulo the number of
// stores), then the file's bytes. Readers that only read files read them
// from a private directory made once per process.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/access/consent_stores.h"
#include "daemon/access/store_files.h"
#include "daemon/events/event_journal.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 1 << 18;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// The private directory the stores' files live in, made on first use and
// removed when the process ends (its name outlives every static, so that
// the removal can still read it).
const std::string& storeDirectory() {
  static const std::string& directory = *[] {
    std::string pattern = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") +
                          std::string("/talvenrik-fuzz-stores-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    return new std::string(std::move(pattern));
  }();
  static const bool removed = [] {
    return std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(storeDirectory(), ignored);
    }) == 0;
  }();
  (void)removed;
  return directory;
}

// The file `name` of the directory holding `bytes`, private to the user.
std::string storeFile(std::string_view name, std::span<const uint8_t> bytes) {
  const std::string path = storeDirectory() + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) __builtin_trap();
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (put <= 0) __builtin_trap();
    at += static_cast<size_t>(put);
  }
  ::close(fd);
  return path;
}

void tokenStore(std::span<const uint8_t> bytes) {
  const TokenStoreContents read = loadTokenStore(storeFile("tokens", bytes));
  require(read.state == StoreState::Read);
  for (const TokenStoreEntry& entry : read.entries) {
    require(entry.fingerprint.size() == 64 && entry.fingerprint.find(' ') == std::string::npos);
  }
  const std::string again = storeDirectory() + "/tokens-again";
  require(writeTokenStoreFile(again, read.entries) != StoreWrite::Failed);
  const TokenStoreContents back = loadTokenStore(again);
  require(back.state == StoreState::Read && back.entries == read.entries);
}

// The entries the daemon takes from the lines the command line read.
std::vector<std::string> consentEntriesOf(const ConsentLines& lines) {
  std::vector<std::string> entries;
  for (const std::string& line : lines.lines) {
    if (entries.size() < kConsentEntryLimit && line.starts_with("token:")) entries.push_back(line);
  }
  return entries;
}

void consent(std::span<const uint8_t> bytes) {
  const std::string path = storeFile("consent", bytes);
  const ConsentLines lines = readConsentLines(path);
  require(lines.present && !lines.unsafe && !(lines.headerOk && lines.unknownLayout));
  ConsentStore store(path);
  std::vector<std::string> entries;
  store.load(entries);
  require(store.file().refused == !lines.headerOk);
  if (lines.headerOk && !lines.overlong) require(entries == consentEntriesOf(lines));
  if (store.file().refused) return;
  require(store.write(entries));
  std::vector<std::string> back;
  ConsentStore(path).load(back);
  require(back == entries);
  require(consentEntriesOf(readConsentLines(path)) == entries);
}

void grants(std::span<const uint8_t> bytes) {
  const std::string path = storeFile("capability_grants", bytes);
  CapabilityGrantStore store(path);
  CapabilityGrants read;
  store.load(read);
  // Each principal runs to the end of a line of the file.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const auto& [key, grant] : read) {
    require(grant.lifetime == kGrantLasting && key.principal.starts_with("token:"));
    require(text.find(key.principal + "\n") != std::string_view::npos ||
            text.find(key.principal + "\r") != std::string_view::npos || text.ends_with(key.principal));
  }
  if (store.file().refused) return;
  require(store.write(read));
  CapabilityGrants back;
  CapabilityGrantStore(path).load(back);
  require(back == read);
}

void history(std::span<const uint8_t> bytes) {
  const std::string storePath = storeDirectory() + "/tokens";
  (void)storeFile("tokens.metadata", bytes);
  ManagementMetadata read;
  readManagementMetadata(read, storePath);
  require(read.loaded || read.entries.size() <= kHistoryEntryLimit);
  if (!read.loaded) return;
  require(writeManagementMetadata(read));
  ManagementMetadata back;
  readManagementMetadata(back, storePath);
  require(back.loaded && back.entries == read.entries);
}

void journal(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::optional<AttentionInbox> inbox = EventJournal::parse(text);
  if (!inbox) return;
  // A host that restored the journal writes it again with every pane's
  // questions retired; that file, too, must read back.
  for (int round = 0; round < 2; ++round) {
    const std::string written = EventJournal::text(*inbox);
    const std::optional<AttentionInbox> back = EventJournal::parse(written);
    require(back.has_value() && EventJournal::text(*back) == written);
    std::vector<std::string> panes;
    for (const AttentionEvent& event : inbox->events) panes.push_back(event.paneID);
    for (const std::string& pane : panes) inbox->retireQuestions(pane);
  }
}

using Store = void (*)(std::span<const uint8_t>);
constexpr Store kStores[] = {tokenStore, consent, grants, history, journal};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  // The reader gets its own copy, exactly as long as its input, so that a
  // read past the end is a read past an allocation.
  const std::vector<uint8_t> input(data + 1, data + size);
  kStores[data[0] % std::size(kStores)](input);
  return 0;
}
