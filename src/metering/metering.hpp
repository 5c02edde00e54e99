#pragma once
// Software metering: how long the metered applications run, kept as usage tracks of at most
// about an hour on one local day, and the daily usage report. Lines go to the agent log,
// failures to the error log.
#include <optional>
#include <string>
#include <vector>

#include "foundation/rest_client.hpp"
#include "model/db_schema.hpp"

namespace agent::model {
class Agent;
}

namespace agent::metering {

// One monitoring pass (the meter_monitor job): every metered application that runs gains
// metermonitor minutes on today's track; the running-application list is renewed.
void meter_applications(model::Agent& context);

// One reporting pass (the meter_cycle job) over every metered application.
void send_metered_data(model::Agent& context);

// The server's answer when the application's report was accepted, otherwise nothing.
std::optional<foundation::rest_client::Response> send_per_app_data(model::Agent& context,
                                                                   const std::string& app);

// Sends one report; archives the tracks it carried only when the server accepted it.
std::optional<foundation::rest_client::Response> send_app_metering_data(
    model::Agent& context, const foundation::rest_client::Headers& headers,
    const foundation::json& payload, const std::string& app,
    const std::vector<model::Track>& tracks);

// A METERING stop for one name (compared lower-cased, as start stores it): reports what is
// pending, archives the open tracks and removes the application.
void stop_metering(model::Agent& context, const std::string& app_name);

// The delete_tracks job: archived tracks of earlier days go.
void delete_archived_tracks();

// ---- Local calendar (DST-aware through the C library) ---------------------------------------

// "%d%m%Y" of the local day before the day of millis.
std::string previous_local_date(long long millis);
// 23:59:59 local time of a "%d%m%Y" date, in milliseconds; nothing for a malformed date.
std::optional<long long> end_of_local_day_millis(const std::string& date);
// Now to the nearest whole second, in milliseconds.
long long now_millis();

}  // namespace agent::metering
