#pragma once

#include <functional>
#include <string_view>

#include "brantle/metrics/metrics_recorder.h"
#include "brantle/packet/command_request_packet.h"
#include "brantle/runtime/wait_group.h"
#include "common/clock.h"

namespace brantle::queue {

// The bookkeeping an executor does around the work of a packet that is its own: counts the work
// as running in `wg`, records the broker's heap use and the start and end times in the packet,
// and adds the whole seconds the work took to "<metricPrefix>.accumulatedRunTimeInSecond".
void RunTimed(packet::CommandRequestPacket& crp, WaitGroup& wg, common::Clock& clock,
              metrics::MetricsRecorder& metrics, std::string_view metricPrefix,
              const std::function<void()>& work);

}  // namespace brantle::queue
