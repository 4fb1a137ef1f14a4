// The org's trust files and records belong to the session library (every session checks them);
// the console's org commands build on them under their short names.
#pragma once

#include "dorv/session/org_trust.hpp"

namespace dorv_cli::org {

using dorv_protocol::control::OperatorGrant;
using dorv_protocol::control::VerifyingKey;
using dorv_session::org::config_sibling;
using dorv_session::org::deserialize_operator_list;
using dorv_session::org::fingerprint;
using dorv_session::org::load_org_trust;
using dorv_session::org::operator_grant_path;
using dorv_session::org::operator_grant_text;
using dorv_session::org::org_key_path;
using dorv_session::org::OrgLockState;
using dorv_session::org::OrgOperator;
using dorv_session::org::OrgTrust;
using dorv_session::org::parse_org_key;
using dorv_session::org::parse_org_lock_state;
using dorv_session::org::remove_org_trust_files;
using dorv_session::org::Retirement;
using dorv_session::org::write_operator_grant;
using dorv_session::org::write_org_key_file;

}  // namespace dorv_cli::org
