// The platform's command documents (the beacon answer's body) and the command-specific reading of
// their command body, for every command the broker runs itself, then the packet written back.

#include "brantle/packet/command_request_packet.h"
#include "brantle/packet/platform_input.h"
#include "fuzz/support/fuzz_support.h"

namespace {

namespace packet = brantle::packet;

constexpr std::string_view kCommands[] = {
    packet::kCommandSetConfig, packet::kCommandExecuteScript, packet::kCommandOSqueryRunQuery,
    packet::kCommandFetchFiles, packet::kCommandCancelAllQueuedInvocations};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = packet::ParsePlatformInputJson(fuzz::AsText(data, size));
  if (!input) return 0;
  (void)packet::IsEmpty(*input);
  (void)packet::ParametersToJson(input->command.parameters);
  for (std::string_view command : kCommands) {
    packet::CommandRequestPacket crp;
    crp.invocationID = input->invocationID;
    crp.metadata = input->metadata;
    crp.destination = input->destination;
    crp.cmdType = input->command.cmdType;
    crp.command = std::string(command);
    if (auto processed = crp.ProcessCommandBody(input->command); !processed.ok()) {
      packet::setCRPError(crp, processed.error().message());
    }
    (void)crp.ToJson(packet::kSchemaVersion);
    (void)crp.GetCleanErrorResponse();
    (void)packet::DumpCRP(crp, true);
  }
  return 0;
}
