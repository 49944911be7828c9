#pragma once

// Reporting the collected state of the device to the device cloud and the management platform.
// Each request logs its own failure; none stops the pass.

#include <string_view>

#include "db/db.h"
#include "outbound/cloud_http.h"
#include "outbound/device_cloud_client.h"

namespace keelbox::jobs {

// The network state of one device record.
void ReportDeviceWifi(const outbound::CloudDeps& cloud, const db::CrestEntity& crest);

// The device's state.
void ReportDeviceState(const outbound::CloudDeps& cloud, const outbound::SyncItem& item);

// Every app row's version and state, under the device's order id.
void ReportApps(const outbound::CloudDeps& cloud, db::Db& db, std::string_view order_id);

// An IO device's address, when it changed, and its binding to the platform.
void ReportToPlatform(const outbound::CloudDeps& cloud, const outbound::SyncItem& item,
                      bool ip_changed);

}  // namespace keelbox::jobs
