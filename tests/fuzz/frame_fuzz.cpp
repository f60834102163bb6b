// SPDX-License-Identifier: Apache-2.0
// A frame from the service, as the command loop takes it: decoded into a command, answered as bad,
// or the end of the loop; for the commands that read their frame twice, the second decoding too.

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "morvik/service/protocol.hpp"

using namespace morvik::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame = morvik::fuzz::AsText(data, size);
    const DecodedFrame decided = DecodeFrame(frame);
    switch (decided.kind) {
        case DecodedFrame::Kind::command:
            if (decided.request.Request == cmd::GetVersion) (void)DecodeMessage<GetAgentVersionResponse>(frame);
            if (decided.request.Request == cmd::BatchSignaturesResults) (void)DecodeMessage<GetBatchSignStatus>(frame);
            // Whatever decoded is written again for the request log line.
            (void)EncodeMessage(decided.request);
            break;
        case DecodedFrame::Kind::bad:
        case DecodedFrame::Kind::broken:
            if (decided.error.message().empty()) std::abort();  // every refusal says why
            break;
    }
    return 0;
}
