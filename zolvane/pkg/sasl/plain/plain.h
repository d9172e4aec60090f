#pragma once

// SASL PLAIN (RFC 4616): one message with the authorization identity, user and password.

#include <memory>
#include <string>

#include "zolvane/pkg/sasl/sasl.h"

namespace zolvane::sasl::plain {

struct Auth {
  std::string Zid;  // authorization identity; may be empty
  std::string User;
  std::string Pass;

  // A mechanism that always uses a copy of this record.
  std::shared_ptr<const Mechanism> AsMechanism() const;
  // "PLAIN": the password never prints.
  std::string String() const { return "PLAIN"; }
};

using AuthFn = Credentials<Auth>::Fn;

// A PLAIN mechanism whose credentials come from fn at the start of every exchange.
std::shared_ptr<const Mechanism> Plain(AuthFn fn);

}  // namespace zolvane::sasl::plain
