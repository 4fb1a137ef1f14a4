// The org records the relay returns besides those of the trust files: the custodians who hold a
// sealed copy of the org signing key. The lock state, its retirements and the operator queue are
// declared with the trust files (dorv/session/org_trust.hpp).
#pragma once

#include <string>
#include <string_view>

#include "dorv/common/error.hpp"
#include "dorv/common/json.hpp"
#include "org/trust_names.hpp"

namespace dorv_cli::org {

struct Custodian {
  std::string operator_key;  // the custodian machine's operator key (base64url)
  std::string label;
  std::string envelope;      // the sealed custody envelope as text
  bool operator==(const Custodian&) const = default;

  static constexpr std::string_view json_name = "Custodian";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("operatorKey", s.operator_key);
    f("label", s.label);
    f("envelope", s.envelope);
  }
};

// Reads one element of a custodian list by the reply rules.
dorv::Result<Custodian> parse_custodian(std::string_view text);

}  // namespace dorv_cli::org
