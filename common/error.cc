#include "common/error.h"

namespace common {

Error Error::WithId(std::string id, std::string message) {
  Error e(std::move(message));
  e.id_ = std::move(id);
  return e;
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WrapWithId(std::string id, std::string message, Error cause) {
  Error e = Wrap(std::move(message), std::move(cause));
  e.id_ = std::move(id);
  return e;
}

bool Error::Is(std::string_view id) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->id_.empty() && e->id_ == id) return true;
  }
  return false;
}

}  // namespace common
