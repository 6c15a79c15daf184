#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/client.h"
#include "daemon/session.h"
#include "pty/input_event.h"
#include "pty/process_record.h"
#include "workspace/arrangement.h"
#include "workspace/layout_record.h"
#include "workspace/object_identity.h"
#include "workspace/workspace.h"

namespace talvenrik {

// A workspace kept restorable while it is not held.
struct KeptRecord {
  uint32_t workspaceId = 0;
  WorkspaceRecord record;
};

// A client allowed to write input under one input key.
struct InputGrant {
  ClientIdentity client;
  InputKey key;
  bool active = false;
};

// The per-user daemon: sessions, clients and what decides whose input
// reaches which program.
class Daemon {
 public:
  // Writes a client's input into the session's pane process under its input
  // key; (0, 0) is the host's own input and is not gated. Answers the sink
  // statuses: 0 written, 1 not now, 2 refused by the input gate, 3 the
  // session has no pane process or its input has failed (a fatal write is
  // recorded on the session).
  [[nodiscard]] uint32_t writeRemoteInput(Session& session, InputKey key, ClientIdentity client,
                                          std::span<const uint8_t> bytes);

  // Builds the session's input sink and, when it has a terminal, a new input
  // encoder over the two, replacing any earlier one. When memory is refused
  // the session is left without an encoder.
  void installSessionObserver(Session& session);

  // Whether the client may write under the key: only under a key granted to
  // that client, and never under a key that names the host's own queue.
  [[nodiscard]] bool inputGate(InputKey key, ClientIdentity client) const;

  // Whether (kind, number) still names a live workspace, session, window,
  // tab, pane or client.
  [[nodiscard]] bool objectExists(ObjectKind kind, uint64_t number) const;

  // Set an object's label or tags; a full registry is cleared of the entries
  // of objects that are gone, once, before the answer is final. The refusal
  // codes of the registries.
  [[nodiscard]] uint8_t setLabel(ObjectKind kind, uint32_t number, std::string_view text);
  [[nodiscard]] uint8_t setTags(ObjectKind kind, uint32_t number, std::span<const std::string> tags);

  // The kept record bearing the name; an empty name never matches.
  [[nodiscard]] KeptRecord* keptRecordNamed(std::string_view name);
  // The session a name stands for: the first listed session of a held
  // workspace of that name, else a session no workspace holds with a pane
  // whose own workspace name it is. None for an empty name.
  [[nodiscard]] Session* sessionByName(std::string_view name);
  [[nodiscard]] Session* findSession(uint32_t id) const;

  // The workspace the session's pane lives in, made (with the session's
  // numbers) and entered into the table when there is none.
  [[nodiscard]] Workspace& workspaceOfSession(Session& session);

  std::vector<InputGrant> inputGrants;

  std::vector<std::unique_ptr<Workspace>> workspaces;  // in creation order
  std::vector<KeptRecord> keptRecords;
  std::vector<std::unique_ptr<Session>> sessions;  // in creation order
  std::vector<Client> clients;                     // in order of arrival
  // Numbers windows, tabs and panes across every workspace.
  std::shared_ptr<IdAllocator> idAllocator = std::make_shared<IdAllocator>();
  LabelRegistry labelRegistry;
  TagRegistry tagRegistry;
  uint64_t instanceId = 0;
  uint16_t protocolNumber = 1;
  uint32_t columns = 80;  // size of a new session that names none
  uint32_t rows = 24;
  // Reused by every process summary refresh: no list is allocated per
  // refresh once it exists.
  std::vector<ProcessEntry> processEntries;
};

// Refuses a workspace name that is too long or that another workspace of
// this host or a kept record bears; otherwise makes it the target's name.
[[nodiscard]] std::optional<std::string> workspaceNameRefusal(Daemon& daemon, Workspace& target,
                                                              std::string_view name);

}  // namespace talvenrik
