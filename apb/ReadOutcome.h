// What one read from a client asks of the server: the acknowledgements it owes the
// client and the batches of records it accepted. A plain value, so the server may act
// on it at once or hold it back (for instance until the records are safely stored).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apb/InfoList.h"

namespace apb {

struct ReadOutcome {
  // The read completed a message that is answered: the client is owed a reply
  // (a time message that is due, then firstAnswer, then its next batch).
  bool replyOwed = false;
  // The acknowledgement of that first message, one whole message text; empty when
  // the message gets no acknowledgement (it continued no batch).
  std::string firstAnswer;
  // The acknowledgements of the later messages of the read, in order, as one text
  // that goes out after the reply.
  std::string moreAnswers;
  // The records of each complete and valid batch message, in the order received
  // (SendId 0, one per key). Nothing of them is merged yet.
  std::vector<std::unique_ptr<TAPBInfoList>> batches;
  // The acknowledgements in firstAnswer and moreAnswers, counted by their status (0 .. 4).
  std::array<uint32_t, 5> answersByStatus{};
  // Records of the client's send queue that its acknowledgements of the read made
  // sendable again (batches it answered with a non-zero status).
  size_t recordsReleased = 0;
};

}  // namespace apb
