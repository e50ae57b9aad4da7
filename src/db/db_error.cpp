/*
 * Builds a store error's display text: validation and path errors gain a lead, the other kinds
 * show the bare message.
 */
#include "db/db_error.hpp"

namespace keldora::db {

std::string DbError::display() const {
  switch (kind) {
    case Kind::kValidation:
      return "validation error: " + message;
    case Kind::kPathUnavailable:
      return "ostrel path unavailable: " + message;
    case Kind::kSqlite:
    case Kind::kIo:
    case Kind::kJson:
      break;
  }
  return message;
}

}  // namespace keldora::db
