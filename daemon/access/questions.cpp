// Taking questions down at their recipients, and the notices held for
// attachments that could not take them at once.

#include <algorithm>

#include "daemon/daemon.h"

namespace talvenrik {

void Daemon::closeQuestion(QuestionKind kind, uint32_t number, std::span<const QuestionRecipient> recipients) {
  if (number == 0) return;
  for (const QuestionRecipient& recipient : recipients) {
    if (recipient.session == 0) continue;
    const PendingNotice notice{static_cast<uint8_t>(kind), number, recipient.session};
    const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                    [&](const Client& c) { return c.clientId == recipient.client; });
    // A recipient that left or no longer speaks for a person is simply
    // skipped: nothing is kept for it.
    if (found == clientTable.clients.end() || found->closing || !clientAuthorizationLive(*found)) continue;
    Client& client = *found;
    const auto bytes = questionClosedNotice(notice);
    if (client.attachment && client.attachment->sendNotice(bytes)) continue;
    std::vector<PendingNotice>& held = client.heldQuestionNotices;
    if (std::find(held.begin(), held.end(), notice) != held.end()) continue;
    // A client that never reads is closed rather than left to grow the list.
    if (held.size() * kPendingNoticeBytes > kHeldNoticeLimitBytes) {
      client.closing = true;
      continue;
    }
    held.push_back(notice);
  }
}

void Daemon::closeClientQuestion(Client& client) {
  OwnQuestion& question = client.ownQuestion;
  const std::vector<QuestionRecipient> recipients = std::move(question.recipients);
  question.recipients.clear();
  closeQuestion(question.terminate ? QuestionKind::Terminate : QuestionKind::Attach, question.number, recipients);
}

void Daemon::offerHeldQuestionNotices(Client& client) {
  std::vector<PendingNotice>& held = client.heldQuestionNotices;
  if (held.empty() || !client.attachment) return;
  std::erase_if(held, [&](const PendingNotice& notice) {
    if (notice.kind > static_cast<uint8_t>(QuestionKind::Structure) || notice.number == 0 || notice.session == 0) {
      return false;
    }
    return client.attachment->sendNotice(questionClosedNotice(notice));
  });
}

}  // namespace talvenrik
