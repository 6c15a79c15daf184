// Whether any client still has something in flight: a handover and the
// shutdown wait on it, so each thing a client can hold must count, and a
// client holding none of them must not.

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon.h"

namespace talvenrik {
namespace {

// One thing a client may hold and whether it must count. The setter runs on a client that
// otherwise has nothing in flight, so a wrong answer points at that one thing. It takes the daemon
// too because the event cases need an entry in the daemon's log.
struct Case {
  const char* name;
  std::function<void(Daemon&, Client&)> set;
  bool undelivered;
};

// A greeted client, attached with nothing queued either way.
Client& quietClient(Daemon& daemon) {
  Client& client = daemon.clientTable.clients.emplace_back();
  client.clientId = 1;
  client.greeted = true;
  client.syncReady = true;
  client.preambleState = PreambleState::Protocol;
  client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1);
  // An attachment still in New counts as work by itself, as a case below expects. Left there, the
  // cases expecting false would fail and the others would pass whatever they set.
  client.attachment->state = AttachmentState::Attached;
  return client;
}

TEST(UndeliveredWork, EveryHeldThingCountsAndNothingElse) {
  // Cases that must not count come first, and several have a near twin further down that must: ten
  // bytes buffered with ten sent leaves nothing, while ten with four sent leaves six to go.
  const std::vector<Case> cases = {
      {"a quiet attached client", [](Daemon&, Client&) {}, false},
      {"a client sent all it was given", [](Daemon&, Client& c) { c.outBuffer.assign(10, 'x'), c.outSent = 10; },
       false},
      {"a caught-up event follower",
       [](Daemon& d, Client& c) {
         c.eventsSubscribed = true;
         d.recordEvent(EventLogEntry{});
         // The newest entry's number is one below the next to be given out, so this client has
         // seen the event just recorded and is owed none.
         c.lastEventSequence = d.eventRecords.eventLog.nextSequence - 1;
       },
       false},
      {"a closing local channel", [](Daemon&, Client& c) { c.localChannel = 7, c.closing = true; }, false},
      {"a finished local channel",
       [](Daemon&, Client& c) {
         c.localChannel = 7;
         c.frameReader = std::make_unique<LocalFrameReader>();
         // Only the reader's state sets this apart from the open channel below: the same channel
         // number with a fresh reader counts.
         c.frameReader->state = LocalFrameReader::Done;
       },
       false},

      {"unsent output", [](Daemon&, Client& c) { c.outBuffer.assign(10, 'x'), c.outSent = 4; }, true},
      {"a read under way", [](Daemon&, Client& c) { c.receiving = true; }, true},
      {"a preamble half gathered",
       [](Daemon&, Client& c) { c.preambleState = PreambleState::Undecided, c.preambleGathered = 3; }, true},
      {"a sync hello half gathered", [](Daemon&, Client& c) { c.syncReady = false, c.syncHelloBytes = {1, 2}; },
       true},
      {"a clipboard helper's header half read", [](Daemon&, Client& c) { c.helperKey = 9, c.helperHeaderGathered = 2; },
       true},
      {"a clipboard helper's request not served", [](Daemon&, Client& c) { c.helperKey = 9, c.helperRequestState = 1; },
       true},
      {"a termination awaiting its outcome", [](Daemon&, Client& c) { c.pendingAdministration.emplace(); }, true},
      {"a pane reclaim to answer", [](Daemon&, Client& c) { c.reclaim.pending = true; }, true},
      {"a consent request pending", [](Daemon&, Client& c) { c.consentPending = true; }, true},
      {"an answer deadline", [](Daemon&, Client& c) { c.answerDeadline = 5; }, true},
      {"a paste upload", [](Daemon&, Client& c) { c.pasteUpload.emplace(); }, true},
      {"a helper transfer it waits on", [](Daemon&, Client& c) { c.helperTransferId = 3; }, true},
      {"helper transfers it owes", [](Daemon&, Client& c) { c.pendingHelperTransfers = {3}; }, true},
      {"a helper read held for consent", [](Daemon&, Client& c) { c.helperAwaitingConsent = true; }, true},
      {"question notices held for it", [](Daemon&, Client& c) { c.heldQuestionNotices.emplace_back(); }, true},
      {"events it has not had",
       [](Daemon& d, Client& c) {
         c.eventsSubscribed = true;
         // The client's last sequence stays at its initial value, so this entry is newer than
         // anything it has had.
         d.recordEvent(EventLogEntry{});
       },
       true},
      {"a gap entry it is owed", [](Daemon&, Client& c) { c.eventsSubscribed = c.eventGapPending = true; }, true},
      {"a passed descriptor", [](Daemon&, Client& c) { c.passedDescriptor = UniqueFd(::dup(0)); }, true},
      {"a local frame half read",
       [](Daemon&, Client& c) {
         c.frameReader = std::make_unique<LocalFrameReader>();
         // No local channel is set here, so the two gathered header bytes have to count on their
         // own.
         c.frameReader->headerGathered = 2;
       },
       true},
      {"an open local channel",
       [](Daemon&, Client& c) {
         c.localChannel = 7;
         // Nothing has been gathered yet, so it is the channel itself, neither closing nor Done,
         // that has to count.
         c.frameReader = std::make_unique<LocalFrameReader>();
       },
       true},
      {"an attachment before Greet", [](Daemon&, Client& c) { c.attachment->state = AttachmentState::New; }, true},
      {"input held behind a call", [](Daemon&, Client& c) { c.attachment->heldInput.emplace_back(); }, true},
      {"a call not yet served", [](Daemon&, Client& c) { c.attachment->pendingCalls.emplace_back(); }, true},
      {"a call not yet answered", [](Daemon&, Client& c) { c.attachment->openCalls.insert(4); }, true},
      {"a datagram not yet sent", [](Daemon&, Client& c) { c.attachment->datagramOut.emplace_back(); }, true},
      {"a clipboard request slot in use", [](Daemon&, Client& c) { c.attachment->clipboardSlots[0].present = true; },
       true},
      {"viewports the host has not taken", [](Daemon&, Client& c) { c.attachment->pendingViewports.emplace_back(); },
       true},
      {"a released binding not yet announced",
       [](Daemon&, Client& c) { c.attachment->releasedBindingNumbers.push_back(2); }, true},
  };
  for (const Case& c : cases) {
    // A new daemon for each case keeps the recorded events and clients of one case from changing
    // the answer of the next.
    Daemon daemon;
    EXPECT_FALSE(daemon.hasUndeliveredWork()) << "no clients";
    Client& client = quietClient(daemon);
    c.set(daemon, client);
    EXPECT_EQ(daemon.hasUndeliveredWork(), c.undelivered) << c.name;
    // Clients and the attachments they own are destroyed while the rest of the daemon still
    // exists, not at a point set by the order of its members.
    daemon.clientTable.clients.clear();
  }
}

}  // namespace
}  // namespace talvenrik
