// The per-connection message reader, the one place that knows every message
// type: reads a frame header, checks it, reads the payload and routes it to
// the handler of its type (ingest or exchange), then reads the next header,
// for as long as the connection delivers well-formed frames. A bad header
// ends the reading in silence and leaves the connection open.

#ifndef QM_RECEIVER_MESSAGE_READER_H_
#define QM_RECEIVER_MESSAGE_READER_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "protocol/conn_state.h"
#include "protocol/connection.h"
#include "receiver/state.h"

namespace qm {

// The largest live frame or state document: it is streamed to its file, so
// memory never holds it. A longer one is read in bounded chunks and dropped.
inline constexpr int64_t kMaxStreamedPayload = 64LL * 1024 * 1024;

// The largest hello or cull payload, which is gathered and parsed: devices
// send a few hundred bytes; a longer one is read in bounded chunks and
// dropped, so no peer makes the parser build a document of millions of
// members. Frames of other types have no handler and are never gathered.
inline constexpr int64_t kMaxParsedPayload = 1LL * 1024 * 1024;

// Starts reading one frame; returns at once. The messages go to the
// handlers of `process`, which outlives every read chain.
void readMessage(ProcessState& process, ConnPtr conn, std::shared_ptr<ConnState> state);

void onFrameHeader(ProcessState& process, const ConnPtr& conn,
                   std::shared_ptr<ConnState> state, std::optional<Bytes> header);

// A gathered hello or cull (none when the stream ended first) goes to its
// handler; then `grant`, the payload's share of the process's budget, is
// given back and the next header read.
void onPayloadGathered(ProcessState& process, std::optional<Bytes> payload, uint8_t type,
                       std::shared_ptr<ConnState> state, const ConnPtr& conn,
                       PayloadBudget::Grant& grant);

}  // namespace qm

#endif  // QM_RECEIVER_MESSAGE_READER_H_
