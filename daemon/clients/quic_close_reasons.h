#pragma once

// What a QUIC client is told when the host closes its connection: the
// application error code "TVR" and the reason code in the low byte, with the
// reason's text (UTF-8, without a terminator).

#include <array>
#include <cstdint>
#include <string_view>

namespace talvenrik {

inline constexpr uint64_t kQuicCloseCodeBase = 0x54565200;

inline constexpr std::array<std::string_view, 23> kQuicCloseTexts = {
    "The connection ended.",
    "This app and the host are from different builds of Talvenrik. Update the older one.",
    "The connection ended on data that couldn\u2019t be read. Connect again.",
    "The connection ended on a message over the size limit. Connect again.",
    "The connection ended on a message this app and the host don\u2019t share. Update both to the same build.",
    "The connection ended on data for a pane it wasn\u2019t showing. Connect again.",
    "The connection ended on a transfer that arrived damaged or too large. Connect again.",
    "This workspace moved to another connection.",
    "This workspace is already reconnecting on another connection.",
    "The connection is paused while this device sleeps.",
    "The host is updating. Your workspaces are being kept for reconnecting.",
    "This host requires an access token.",
    "This host doesn\u2019t recognize the access token.",
    "The access token for this host has expired.",
    "The access token for this host was revoked.",
    "This access token doesn\u2019t allow this request.",
    "The host refused a second sign-in on one connection. Connect again.",
    "Nobody on the host could allow this connection. Open this workspace on the host first.",
    "The host can\u2019t open that SSH destination. Give a plain host name or user@host.",
    "This workspace is no longer available on the host. Choose another workspace, or create a new one.",
    "The host has reached its session limit. Close a session on the host, then try again.",
    "This device fell too far behind the host\u2019s output. Reconnecting after a pause.",
    "The host heard nothing from this device for too long and dropped the connection. Reconnecting.",
};
static_assert(kQuicCloseTexts[13].size() == 43);

// 0 and the codes past the table end plainly.
[[nodiscard]] constexpr std::string_view quicCloseText(uint8_t code) {
  return code < kQuicCloseTexts.size() ? kQuicCloseTexts[code] : kQuicCloseTexts[0];
}

}  // namespace talvenrik
