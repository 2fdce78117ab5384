// A run-script command as the broker checks it before anything runs: the command document, the
// signer certificates (PEM) and the signed script document. The input's parts are those three;
// the checks run whatever their outcome, and the script document is read as if it had passed.

#include <chrono>

#include "brantle/packet/command_request_packet.h"
#include "brantle/scriptexec/script_command_data.h"
#include "brantle/sigverify/command_data_verifier.h"
#include "fuzz/support/fuzz_support.h"

namespace {

// 2027-01-15T08:00:00Z, a fixed "now" so that expiry decisions repeat.
class FixedClock final : public common::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  }
  std::chrono::steady_clock::time_point SteadyNow() const override { return {}; }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace packet = brantle::packet;
  namespace sigverify = brantle::sigverify;
  static const FixedClock clock;
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 3);
  auto certs = sigverify::ParseIntermediaryCaCerts(parts[1]);
  sigverify::CommandDataVerifierImpl verifier(std::make_unique<sigverify::Verifier>(),
                                              std::move(certs.certs), clock);
  if (auto input = packet::ParsePlatformInputJson(parts[0])) {
    packet::CommandRequestPacket crp;
    crp.command = std::string(packet::kCommandExecuteScript);
    if (crp.ProcessCommandBody(input->command).ok() && crp.signatureVerificationData) {
      const auto& signed_ = *crp.signatureVerificationData;
      (void)verifier.VerifySignature(signed_.signature, signed_.security);
      (void)verifier.VerifyCommandNotExpired(signed_.security.expiry);
      (void)verifier.VerifyCommandChecksum(signed_.security.sha256Checksum, parts[2]);
    }
  }
  (void)brantle::scriptexec::ParseScriptCommandData(parts[2]);
  return 0;
}
