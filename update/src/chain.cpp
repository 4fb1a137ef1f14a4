/*
 * Decides whether three fetched files form one consistent, signed set for a channel, and reduces
 * them to what an installer needs. Control runs root, timestamp, manifest, and that order is
 * required: the root's keys and thresholds judge the other two, and the timestamp's revoked ids
 * and current entry judge the manifest. Each payload is parsed only after its signatures pass. The
 * caller's floors are the shared state, and a call that fails at a later step leaves the earlier
 * raises in place.
 */
#include "dorv/update/chain.hpp"

#include <algorithm>
#include <set>

#include "dorv/update/version.hpp"

namespace dorv_update {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool key_allowed(const RoleKey& key, SigningRole role, std::string_view channel) {
  return key.role == role && (key.channels.empty() || contains(key.channels, channel));
}

// Reads an envelope and decodes its payload.
Verified<std::string> open_envelope(std::string_view file, Envelope& envelope) {
  auto env = parse_envelope(file);
  if (!env) return env.error();
  // Handed out because the caller checks the envelope's signatures against the decoded payload.
  envelope = std::move(*env);
  return decode_payload(envelope.payload_b64);
}

// An epoch that goes back behind its floor fails; otherwise the floor moves up to it.
Check raise_floor(const char* what, std::uint64_t epoch, std::uint64_t& floor) {
  // An equal epoch passes, so the same document can be verified again: with floor 4, epoch 3
  // fails, 4 passes and 6 moves the floor to 6.
  if (epoch < floor) return VerifyError::epoch_rollback(what, epoch, floor);
  floor = epoch;
  return Passed{};
}

}  // namespace

Check count_role_signatures(const Root& root, SigningRole role, std::string_view channel,
                            const std::vector<Sig>& signatures, std::string_view payload,
                            const std::vector<std::string>& excluded_keyids) {
  std::vector<const RoleKey*> selected;
  for (const RoleKey& key : root.keys)
    if (key_allowed(key, role, channel) && !contains(excluded_keyids, key.keyid)) selected.push_back(&key);
  if (selected.empty()) return VerifyError::no_trusted_key(role, std::string(channel));

  std::uint64_t needed = role == SigningRole::Release ? root.thresholds.release : root.thresholds.timestamp;
  // With a threshold of 0, an empty set of valid signatures would pass the size test below.
  if (needed == 0) needed = 1;

  // Distinct by public-key text: one key signing twice, or two ids naming one key, count once.
  std::set<std::string> valid;
  for (const Sig& sig : signatures) {
    if (sig.alg != "ed25519") continue;
    // The id only picks which key to try; the signature itself must still verify under that key's
    // text.
    auto key = std::find_if(selected.begin(), selected.end(), [&](const RoleKey* k) { return k->keyid == sig.keyid; });
    if (key == selected.end()) continue;
    if (verify_with_pubkey((*key)->pubkey, payload, sig.sig)) valid.insert((*key)->pubkey);
  }
  if (valid.size() < needed) return VerifyError::threshold(role, needed);
  return Passed{};
}

Verified<VerifiedChain> verify_chain(const std::vector<PublicKey>& root_keys, std::string_view root_file,
                                     std::string_view timestamp_file, std::string_view manifest_file,
                                     std::string_view channel, Floors& floors) {
  VerifiedChain out;

  Envelope root_env;
  auto root_payload = open_envelope(root_file, root_env);
  if (!root_payload) return root_payload.error();
  bool anchored = false;
  // One signature by one anchor key is enough. The signature's key id is ignored, and an empty
  // anchor list or signature list ends in RootSig.
  for (const Sig& sig : root_env.signatures) {
    if (sig.alg != "ed25519") continue;
    for (const PublicKey& key : root_keys)
      if (verify_sig(key, *root_payload, sig.sig)) {
        anchored = true;
        break;
      }
    if (anchored) break;
  }
  if (!anchored) return VerifyError::root_sig();
  auto root = read_root(*root_payload);
  if (!root) return root.error();
  if (auto c = raise_floor("policy", root->policy_epoch, floors.policy); !c) return c.error();

  Envelope ts_env;
  auto ts_payload = open_envelope(timestamp_file, ts_env);
  if (!ts_payload) return ts_payload.error();
  // No ids are excluded here, because the revocation list sits inside the timestamp that is still
  // being checked.
  if (auto c = count_role_signatures(*root, SigningRole::Timestamp, channel, ts_env.signatures, *ts_payload, {}); !c)
    return c.error();
  auto ts = read_timestamp(*ts_payload);
  if (!ts) return ts.error();
  if (auto c = raise_floor("timestamp", ts->timestamp_epoch, floors.timestamp); !c) return c.error();

  Envelope man_env;
  auto man_payload = open_envelope(manifest_file, man_env);
  if (!man_payload) return man_payload.error();
  // Revoked keys drop out before counting, so if every matching release key is revoked the result
  // is NoTrustedKey, not Threshold.
  if (auto c = count_role_signatures(*root, SigningRole::Release, channel, man_env.signatures, *man_payload,
                                     ts->revoked_keyids);
      !c)
    return c.error();
  auto man = read_manifest(*man_payload);
  if (!man) return man.error();
  if (auto c = raise_floor("manifest", man->manifest_epoch, floors.manifest); !c) return c.error();

  if (man->channel != channel) return VerifyError::channel_mismatch(man->channel, std::string(channel));
  auto current = ts->current.find(std::string(channel));
  if (current == ts->current.end()) return VerifyError::stale_manifest();
  // The digest covers the decoded payload, not the envelope, so adding a signature to the manifest
  // file does not change it.
  if (current->second.version != man->version ||
      !digest_text_equal(current->second.manifest_blake3, blake3_hex(*man_payload)))
    return VerifyError::stale_manifest();

  out.root = std::move(*root);
  out.timestamp = std::move(*ts);
  out.manifest = std::move(*man);
  // By now each floor equals the epoch of its document.
  out.floors = floors;
  return out;
}

Verified<VerifiedRelease> verify_release(const std::vector<PublicKey>& root_keys, std::string_view root_file,
                                         std::string_view timestamp_file, std::string_view manifest_file,
                                         std::string_view channel, Floors& floors) {
  auto chain = verify_chain(root_keys, root_file, timestamp_file, manifest_file, channel, floors);
  if (!chain) return chain.error();
  const Manifest& man = chain->manifest;
  const Timestamp& ts = chain->timestamp;

  // Both minimums apply: version 1.4.0 under a timestamp minimum of 1.5.0 is not installable, even
  // if the manifest's own minimum is 1.0.0.
  VerifiedRelease out;
  // An empty minimum reads as version 0, which nothing is older than.
  out.installable = !contains(ts.yanked, man.version) && !version_older(man.version, ts.min_version) &&
                    !version_older(man.version, man.min_version);
  // The same filter selected the manifest's signing keys, so at least one key is found here.
  for (const RoleKey& key : chain->root.keys)
    if (key_allowed(key, SigningRole::Release, channel) && !contains(ts.revoked_keyids, key.keyid))
      out.release_keys.push_back(key.pubkey);
  out.version = man.version;
  out.channel = man.channel;
  out.floors = chain->floors;
  // Moved through the chain because man is a const reference, from which this would copy.
  if (out.installable) out.components = std::move(chain->manifest.components);
  return out;
}

}  // namespace dorv_update
