/*
 * Keeps one record per accepted connection under ids that count up from 1. SetHello and
 * ClientClosed fill in fields by id and do nothing once the record has been cleared. ToJson writes
 * the times in milliseconds.
 */
#include "tools/platform_sim/connection_log.h"

#include "tools/platform_sim/request_log.h"

namespace platform_sim {

uint64_t ConnectionLog::Open() {
  connections_.push_back(ConnectionRecord{next_++, std::chrono::system_clock::now(), {}, {}});
  return connections_.back().id;
}

ConnectionRecord* ConnectionLog::find(uint64_t id) {
  // Searches newest first. Ids stay unique because next_ only grows and Clear does not reset it.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;  // cleared since
}

void ConnectionLog::SetHello(uint64_t id, ClientHello hello) {
  if (ConnectionRecord* c = find(id)) c->hello = std::move(hello);
}

void ConnectionLog::ClientClosed(uint64_t id) {
  if (ConnectionRecord* c = find(id)) c->clientClosed = std::chrono::system_clock::now();
}

nlohmann::json ConnectionLog::ToJson() const {
  nlohmann::json out = nlohmann::json::array();
  for (const ConnectionRecord& c : connections_) {
    // Every key is present, null until known, so readers always see the same shape.
    nlohmann::json obj = {{"id", c.id},
                          {"openedMs", UnixMillis(c.opened)},
                          {"serverName", nullptr},
                          {"offersSession", nullptr},
                          {"clientClosedMs", nullptr}};
    if (c.hello) {
      obj["serverName"] = c.hello->serverName;
      obj["offersSession"] = c.hello->offersSession;
    }
    if (c.clientClosed) obj["clientClosedMs"] = UnixMillis(*c.clientClosed);
    out.push_back(std::move(obj));
  }
  return out;
}

}  // namespace platform_sim
