/*
 * Keeps the devices table in step with what machines report and what the user chooses.
 * Registration is an upsert on the user and install id, and heartbeat, rename and makePrimary
 * update existing rows, reporting through a bool whether the user has such a device.
 * registerDevice and makePrimary each run in a transaction because they read first and then write
 * on the strength of it, which keeps the single primary device consistent.
 */
#include "account/devices.h"

#include "base/ids.h"

namespace lumenary::server {
namespace {

const char* const kDeviceColumns =
    "id, user_id, install_id, name, custom_name, platform, model, is_primary, last_seen_at, "
    "created_at";

// Reads by position, so the indexes must follow the order of kDeviceColumns; a column added in the
// middle there shifts the ones after it here.
DeviceRecord readDevice(Statement& s) {
  DeviceRecord d;
  d.id = s.text(0);
  d.user_id = s.text(1);
  d.install_id = s.text(2);
  d.name = s.text(3);
  d.custom_name = s.text(4);
  d.platform = s.text(5);
  d.model = s.optionalText(6);
  d.is_primary = s.integer(7) != 0;
  d.last_seen_at = s.optionalInteger(8);
  d.created_at = s.integer(9);
  return d;
}

}  // namespace

DeviceRecord DeviceStore::registerDevice(const std::string& user_id, const DeviceReport& report,
                                         int64_t now) {
  Transaction tx(db_);
  bool has_primary = false;
  {
    // The inner scope ends this statement before the insert runs.
    Statement s = db_.prepare("SELECT 1 FROM devices WHERE user_id = ? AND is_primary = 1");
    s.bind(1, user_id);
    has_primary = s.step();
  }
  // On a conflict the update leaves id, custom_name, is_primary and created_at alone, so a machine
  // that registers again keeps the user's name for it and its primary flag. The value bound to
  // is_primary matters for a new row only: 1 when the user has no primary yet, otherwise 0.
  db_.prepare(
         "INSERT INTO devices (id, user_id, install_id, name, custom_name, platform, model, "
         "is_primary, last_seen_at, created_at) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, ?) "
         "ON CONFLICT(user_id, install_id) DO UPDATE SET name = excluded.name, "
         "platform = excluded.platform, model = excluded.model, "
         "last_seen_at = excluded.last_seen_at")
      .bind(1, newId("dev_"))
      .bind(2, user_id)
      .bind(3, report.install_id)
      .bind(4, report.name)
      .bind(5, report.platform)
      .bind(6, report.model)
      .bind(7, has_primary ? 0 : 1)
      .bind(8, now)
      .bind(9, now)
      .run();
  // Read back because, for a known machine, the new id bound above was discarded and the row keeps
  // its old one.
  Statement s = db_.prepare(std::string("SELECT ") + kDeviceColumns +
                            " FROM devices WHERE user_id = ? AND install_id = ?");
  s.bind(1, user_id).bind(2, report.install_id);
  s.step();
  DeviceRecord device = readDevice(s);
  tx.commit();
  return device;
}

bool DeviceStore::heartbeat(const std::string& user_id, const std::string& install_id,
                            int64_t now) {
  db_.prepare("UPDATE devices SET last_seen_at = ? WHERE user_id = ? AND install_id = ?")
      .bind(1, now)
      .bind(2, user_id)
      .bind(3, install_id)
      .run();
  return db_.changes() > 0;
}

std::vector<DeviceRecord> DeviceStore::devices(const std::string& user_id) {
  // rowid settles the order of devices created at the same timestamp.
  Statement s = db_.prepare(std::string("SELECT ") + kDeviceColumns +
                            " FROM devices WHERE user_id = ? ORDER BY created_at, rowid");
  s.bind(1, user_id);
  std::vector<DeviceRecord> out;
  while (s.step()) out.push_back(readDevice(s));
  return out;
}

bool DeviceStore::rename(const std::string& user_id, const std::string& device_id,
                         const std::string& name) {
  // Matching user_id as well as id makes another user's device look like one that does not exist.
  db_.prepare("UPDATE devices SET custom_name = ? WHERE id = ? AND user_id = ?")
      .bind(1, name)
      .bind(2, device_id)
      .bind(3, user_id)
      .run();
  return db_.changes() > 0;
}

bool DeviceStore::makePrimary(const std::string& user_id, const std::string& device_id) {
  Transaction tx(db_);
  {
    // Ownership is settled before the first update, so an unknown device returns with the current
    // primary untouched.
    Statement s = db_.prepare("SELECT 1 FROM devices WHERE id = ? AND user_id = ?");
    s.bind(1, device_id).bind(2, user_id);
    if (!s.step()) return false;
  }
  // Clear first: the unique index allows one primary per user at any moment.
  db_.prepare("UPDATE devices SET is_primary = 0 WHERE user_id = ? AND is_primary = 1")
      .bind(1, user_id)
      .run();
  db_.prepare("UPDATE devices SET is_primary = 1 WHERE id = ?").bind(1, device_id).run();
  tx.commit();
  return true;
}

}  // namespace lumenary::server
