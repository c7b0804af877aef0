// Events and contacts kept in step with radicale while other clients write the same items:
// edits merged per property against the item as last read (and again after a 412), the
// server's time zone kept, edits that did not arrive kept and sent again, items deleted
// elsewhere, conditional deletes, large collections and answers that cannot be read whole.
// python3-icalendar with dateutil's recurrence expansion and vobject read what the server
// holds.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "accounts/account_store.h"
#include "groupware/dav_sync_state.h"
#include "groupware/event_changes.h"
#include "groupware/icalendar.h"
#include "groupware/occurrences.h"
#include "groupware_fixture.h"
#include "net/dav/dav_client.h"
#include "platform/keychain.h"
#include "runtime/clock.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/radicale_peer.h"
#include "sync/dav_refresh.h"
#include "net/http/session_pool.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

// A weekly Berlin series as calendar clients write it: VTIMEZONE, one excluded date, one
// moved occurrence, an attendee and an alarm. Daylight saving time starts on 29 March.
const std::string kSeries =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other Client//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:weekly-1\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART;TZID=Europe/Berlin:20260302T100000\r\nDTEND;TZID=Europe/Berlin:20260302T110000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20260309T100000\r\n"
    "SUMMARY:Jour fixe\r\nLOCATION:Raum 1\r\n"
    "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Bell\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:weekly-1\r\nDTSTAMP:20260101T000000Z\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20260316T100000\r\n"
    "DTSTART;TZID=Europe/Berlin:20260316T140000\r\nDTEND;TZID=Europe/Berlin:20260316T150000\r\n"
    "SUMMARY:Jour fixe (verlegt)\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class DavSyncTest : public testing::GroupwareStoreTest {
 protected:
  void SetUp() override {
    GroupwareStoreTest::SetUp();
    auto vault = storage::CredentialVault::open_local(
        {dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok());
    vault_ = *vault;
    auto pool = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{radicale_.ca_file(), {}});
    ASSERT_TRUE(pool.ok());
    sessions_ = std::shared_ptr<net::http::HttpSessionPool>(std::move(*pool));
    set_urls(radicale_.calendar_url(), radicale_.addressbook_url());
    ASSERT_TRUE(storage::vault_set_secret(*vault_, "a1", radicale_.password()).ok());
  }
  void set_urls(const std::string& caldav, const std::string& carddav) {
    exec("UPDATE accounts SET caldav_url = '" + caldav + "', carddav_url = '" + carddav +
         "', username = 'alice' WHERE id = 'a1'");
  }
  GroupwareServices services() { return {db_, vault_, sessions_, &clock_}; }
  accounts::Account account() {
    auto a = accounts::load_account(*db_, "a1");
    EXPECT_TRUE(a.ok() && a->has_value());
    return **a;
  }
  sync::DavRefreshOptions options() { return {&clock_, {radicale_.ca_file(), {}}}; }
  std::vector<std::string> refresh() {
    sync::reset_dav_refresh_times_for_testing(*db_);
    return sync::refresh_dav_collections(*db_, account(), radicale_.password(), options());
  }
  void put(const std::string& url, const std::string& text, const std::string& type) {
    const int status = radicale_.curl("PUT", url, text, nullptr, {"Content-Type: " + type});
    ASSERT_TRUE(status == 201 || status == 204) << status;
  }
  std::string get(const std::string& url) {
    std::string text;
    EXPECT_EQ(radicale_.curl("GET", url, "", &text), 200) << url;
    return text;
  }
  CalendarEvent stored_event(const std::string& id) {
    auto e = load_calendar_event(*db_, id);
    EXPECT_TRUE(e.ok() && e->has_value()) << id;
    return e.ok() && e->has_value() ? **e : CalendarEvent{};
  }
  Contact stored_contact(const std::string& id) {
    auto c = load_contact(*db_, id);
    EXPECT_TRUE(c.ok() && c->has_value()) << id;
    return c.ok() && c->has_value() ? **c : Contact{};
  }
  DavSyncState state(DavTable table, const std::string& id) {
    auto s = load_dav_sync_state(*db_, table, id);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : DavSyncState{};
  }
  // Runs a python3 snippet under the system interpreter on a file holding `text`.
  std::string python(const std::string& code, const std::string& text) {
    const std::string file = (dir_.path() / "oracle-input").string();
    std::ofstream(file, std::ios::binary) << text;
    corvane::testing::ProgramOutput out =
        corvane::testing::run_program({"/usr/bin/python3", "-c", code, file});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  }
  // The master's summary, location and start, the excluded dates, the overrides and the
  // occurrences as dateutil expands them in the event's own zone.
  std::string read_series(const std::string& text) {
    return python(
        "import sys, icalendar\n"
        "from dateutil.rrule import rrulestr\n"
        "c = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
        "evs = c.walk('VEVENT')\n"
        "m = [e for e in evs if 'RECURRENCE-ID' not in e][0]\n"
        "s = m['DTSTART'].dt\n"
        "ex = m.get('EXDATE')\n"
        "ex = ex if isinstance(ex, list) else ([ex] if ex else [])\n"
        "exd = [d.dt for x in ex for d in x.dts]\n"
        "print(m['SUMMARY'], '|', m.get('LOCATION'), '|', s.tzinfo, s.strftime('%H:%M'),\n"
        "      '|', len(exd), len(evs) - 1, len(m.walk('VALARM')), len(m.get('ATTENDEE', [])) > 0)\n"
        "rule = rrulestr(m['RRULE'].to_ical().decode(), dtstart=s)\n"
        "print(' '.join(o.strftime('%m-%d@%H:%M') for o in rule if o not in exd))\n",
        text);
  }

  corvane::testing::RadicalePeer radicale_;
  runtime::ManualClock clock_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::shared_ptr<net::http::HttpSessionPool> sessions_;
};

const std::string kAllWeeks =
    "03-02@10:00 03-16@10:00 03-23@10:00 03-30@10:00 04-06@10:00 04-13@10:00 04-20@10:00 "
    "04-27@10:00 05-04@10:00\n";

// Another client moved the series and changed its room; our user, whose row still shows
// the old ones, renames it. Only the name is written: the other client's time and room
// stay, and the series keeps its zone, excluded date, override, alarm and attendee.
TEST_F(DavSyncTest, StaleEditsWriteOnlyWhatTheUserChangedAndKeepTheZone) {
  const std::string href = radicale_.calendar_url() + "weekly.ics";
  put(href, kSeries, "text/calendar");
  ASSERT_TRUE(refresh().empty());
  const CalendarEvent row = stored_event("ics-a1-weekly-1");
  ASSERT_EQ(row.start_utc, "2026-03-02T09:00:00Z");
  EXPECT_TRUE(state(DavTable::kEvents, row.id).etag.has_value());

  // The user renames it; nothing else changes: DTSTART/DTEND stay byte for byte.
  CalendarEvent renamed = row;
  renamed.title = "Jour fixe Team";
  RemoteOutcome outcome;
  ASSERT_TRUE(save_event(services(), renamed, &outcome).ok());
  EXPECT_FALSE(outcome.pending);
  EXPECT_FALSE(outcome.error.has_value());
  std::string text = get(href);
  EXPECT_NE(text.find("\r\nDTSTART;TZID=Europe/Berlin:20260302T100000\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nDTEND;TZID=Europe/Berlin:20260302T110000\r\n"), std::string::npos) << text;
  EXPECT_EQ(read_series(text),
            "Jour fixe Team | Raum 1 | Europe/Berlin 10:00 | 1 1 1 True\n" + kAllWeeks);

  // Another client moves it to 11:00 (its excluded date with it) and changes the room.
  std::string other = replaced(text, "DTSTART;TZID=Europe/Berlin:20260302T100000",
                               "DTSTART;TZID=Europe/Berlin:20260302T110000");
  other = replaced(other, "DTEND;TZID=Europe/Berlin:20260302T110000",
                   "DTEND;TZID=Europe/Berlin:20260302T120000");
  other = replaced(other, "EXDATE;TZID=Europe/Berlin:20260309T100000",
                   "EXDATE;TZID=Europe/Berlin:20260309T110000");
  other = replaced(other, "LOCATION:Raum 1", "LOCATION:Raum 2");
  put(href, other, "text/calendar");

  // Our stale row (10:00, Raum 1) gets a description: the PUT meets 412, the item is read
  // again and only the description goes into what the server holds now.
  CalendarEvent described = stored_event(row.id);
  ASSERT_EQ(described.location, "Raum 1");
  described.description = "Agenda im Wiki";
  ASSERT_TRUE(save_event(services(), described, &outcome).ok());
  EXPECT_FALSE(outcome.pending) << outcome.error.value_or("");
  text = get(href);
  EXPECT_NE(text.find("DESCRIPTION:Agenda im Wiki"), std::string::npos) << text;
  EXPECT_EQ(read_series(text),
            "Jour fixe Team | Raum 2 | Europe/Berlin 11:00 | 1 1 1 True\n"
            "03-02@11:00 03-16@11:00 03-23@11:00 03-30@11:00 04-06@11:00 04-13@11:00 "
            "04-20@11:00 04-27@11:00 05-04@11:00\n");

  // The user moves the series an hour later: written in its own zone, so every week after
  // the change to summer time is at 12:00 Berlin time as well.
  ASSERT_TRUE(refresh().empty());
  CalendarEvent moved = stored_event(row.id);
  ASSERT_EQ(moved.start_utc, "2026-03-02T10:00:00Z");
  moved.start_utc = "2026-03-02T11:00:00Z";
  moved.end_utc = "2026-03-02T12:00:00Z";
  ASSERT_TRUE(save_event(services(), moved, &outcome).ok());
  EXPECT_FALSE(outcome.pending);
  text = get(href);
  EXPECT_NE(text.find("\r\nDTSTART;TZID=Europe/Berlin:20260302T120000\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("BEGIN:VTIMEZONE"), std::string::npos);
  EXPECT_EQ(read_series(text).substr(0, 55),
            "Jour fixe Team | Raum 2 | Europe/Berlin 12:00 | 1 1 1 T");
}

// An edit the server did not take stays the user's: marked pending, told, left alone by
// refreshes, and sent by the first refresh that reaches the server.
TEST_F(DavSyncTest, UnsentEditsStayPendingUntilTheServerTakesThem) {
  const std::string href = radicale_.calendar_url() + "weekly.ics";
  put(href, kSeries, "text/calendar");
  ASSERT_TRUE(refresh().empty());

  // Offline: saved here, pending, no request.
  storage::AppSettings offline = storage::default_app_settings();
  offline.offline_mode = true;
  ASSERT_TRUE(storage::store_app_settings(*db_, offline).ok());
  CalendarEvent edit = stored_event("ics-a1-weekly-1");
  edit.title = "Offline umbenannt";
  RemoteOutcome outcome;
  ASSERT_TRUE(save_event(services(), edit, &outcome).ok());
  EXPECT_TRUE(outcome.pending);
  EXPECT_EQ(get(href).find("Offline umbenannt"), std::string::npos);
  ASSERT_TRUE(storage::store_app_settings(*db_, storage::default_app_settings()).ok());

  // A refresh that reads the calendar but cannot write to it keeps the edit.
  accounts::Account unreachable = account();
  unreachable.caldav_url = "http://127.0.0.1:9/alice/cal/";
  Result<std::size_t> read = sync::refresh_caldav_events(*db_, unreachable, radicale_.password(),
                                                         radicale_.calendar_url(), options());
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(stored_event(edit.id).title, "Offline umbenannt");
  EXPECT_TRUE(state(DavTable::kEvents, edit.id).pending);

  // Meanwhile another client changes the room; the next refresh sends our edit into it.
  put(href, replaced(get(href), "LOCATION:Raum 1", "LOCATION:Raum 3"), "text/calendar");
  ASSERT_TRUE(refresh().empty());
  EXPECT_FALSE(state(DavTable::kEvents, edit.id).pending);
  EXPECT_FALSE(state(DavTable::kEvents, edit.id).error.has_value());
  const CalendarEvent after = stored_event(edit.id);
  EXPECT_EQ(after.title, "Offline umbenannt");
  EXPECT_EQ(after.location, "Raum 3");
  EXPECT_EQ(read_series(get(href)),
            "Offline umbenannt | Raum 3 | Europe/Berlin 10:00 | 1 1 1 True\n" + kAllWeeks);

  // A new event while the server cannot be reached: saved, pending, and the reason told.
  set_urls("http://127.0.0.1:9/alice/cal/", radicale_.addressbook_url());
  CalendarEvent fresh;
  fresh.id = "fresh-1";
  fresh.account_id = "a1";
  fresh.title = "Neu";
  fresh.start_utc = "2026-04-01T08:00:00Z";
  fresh.end_utc = "2026-04-01T09:00:00Z";
  ASSERT_TRUE(save_event(services(), fresh, &outcome).ok());
  EXPECT_TRUE(outcome.pending);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_FALSE(outcome.error->empty());
  set_urls(radicale_.calendar_url(), radicale_.addressbook_url());
  ASSERT_TRUE(refresh().empty());
  EXPECT_FALSE(state(DavTable::kEvents, "fresh-1").pending);
  EXPECT_NE(get(radicale_.calendar_url() + "fresh-1.ics").find("SUMMARY:Neu"), std::string::npos);
}

// A new series is anchored in the user's zone with a VTIMEZONE of that zone's rules: the
// server keeps it, and a reader that builds the zone from our VTIMEZONE alone (not from
// its own tz database) repeats it at the same wall-clock time on both sides of a change
// to or from summer time, north and south of the equator.
TEST_F(DavSyncTest, NewSeriesAreWrittenInTheUsersZone) {
  struct Case {
    const char* zone;
    const char* start;  // UTC
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"Europe/Berlin", "2026-03-16T09:00:00Z",
       "10:00+01:00 | 03-16@10:00+01:00 03-23@10:00+01:00 03-30@10:00+02:00 04-06@10:00+02:00\n"},
      {"America/New_York", "2026-10-26T13:00:00Z",
       "09:00-04:00 | 10-26@09:00-04:00 11-02@09:00-05:00 11-09@09:00-05:00 11-16@09:00-05:00\n"},
      {"Australia/Sydney", "2026-03-23T22:00:00Z",
       "09:00+11:00 | 03-24@09:00+11:00 03-31@09:00+11:00 04-07@09:00+10:00 04-14@09:00+10:00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    CalendarEvent e;
    e.id = "series-" + std::to_string(&c - cases.data());
    e.account_id = "a1";
    e.title = "Serie";
    e.start_utc = c.start;
    e.end_utc = std::string(c.start).replace(11, 2, "23");
    e.rrule = "FREQ=WEEKLY;COUNT=4";
    std::optional<std::string> text = write_ics_event_for_dav(e, runtime::wall_nanos(runtime::system_clock()), c.zone);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(std::string("DTSTART;TZID=") + c.zone + ":"), std::string::npos) << *text;
    const std::string href = radicale_.calendar_url() + e.id + ".ics";
    put(href, *text, "text/calendar");
    EXPECT_EQ(python("import sys, icalendar\n"
                     "from dateutil.rrule import rrulestr\n"
                     "c = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
                     "tz = c.walk('VTIMEZONE')[0].to_tz()\n"
                     "m = c.walk('VEVENT')[0]\n"
                     "s = m['DTSTART'].dt.replace(tzinfo=None)\n"
                     "occ = [tz.localize(o) if hasattr(tz, 'localize') else o.replace(tzinfo=tz)\n"
                     "       for o in rrulestr(m['RRULE'].to_ical().decode(), dtstart=s)]\n"
                     "f = lambda d: d.strftime('%H:%M') + d.isoformat()[19:]\n"
                     "print(f(occ[0]), '|', ' '.join(o.strftime('%m-%d@') + f(o) for o in occ))\n",
                     get(href)),
              c.expected);
  }
  // UTC needs no zone: the times stay as they were.
  CalendarEvent utc;
  utc.id = "series-utc";
  utc.title = "Serie";
  utc.start_utc = "2026-03-16T09:00:00Z";
  utc.end_utc = "2026-03-16T10:00:00Z";
  utc.rrule = "FREQ=WEEKLY";
  std::optional<std::string> plain = write_ics_event_for_dav(utc, runtime::wall_nanos(runtime::system_clock()), "Etc/UTC");
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("DTSTART:20260316T090000Z"), std::string::npos);
  EXPECT_EQ(plain->find("VTIMEZONE"), std::string::npos);
}

// The series' exceptions as an independent reader sees them: the master's alarms, its
// excluded dates, its overrides, then every occurrence dateutil makes in the master's own
// zone with the excluded ones left out and the overridden ones (marked "*") at their own
// start, shown in `zone`.
using PythonRun = std::function<std::string(const std::string&, const std::string&)>;
std::string expand_with_exceptions(const PythonRun& python, const std::string& text,
                                   const std::string& zone) {
  return python(
      "import sys, icalendar, zoneinfo\n"
      "from dateutil.rrule import rrulestr\n"
      "c = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "evs = c.walk('VEVENT')\n"
      "m = [e for e in evs if 'RECURRENCE-ID' not in e][0]\n"
      "s = m['DTSTART'].dt\n"
      "Z = zoneinfo.ZoneInfo(str(s.tzinfo))\n"
      "V = zoneinfo.ZoneInfo('" + zone + "')\n"
      "wall = lambda d: d.astimezone(Z).replace(tzinfo=None)\n"
      "ex = m.get('EXDATE')\n"
      "ex = ex if isinstance(ex, list) else ([ex] if ex else [])\n"
      "exd = {wall(d.dt) for x in ex for d in x.dts}\n"
      "ov = {wall(e['RECURRENCE-ID'].dt): e for e in evs if 'RECURRENCE-ID' in e}\n"
      "show = lambda d: d.astimezone(V).strftime('%m-%d@%H:%M')\n"
      "out = [show(ov[o]['DTSTART'].dt) + '*' if o in ov else show(o.replace(tzinfo=Z))\n"
      "       for o in rrulestr(m['RRULE'].to_ical().decode(), dtstart=wall(s)) if o not in exd]\n"
      "print(len(m.walk('VALARM')), len(exd), len(ov), ' '.join(out))\n",
      text);
}

// A series with an excluded date and a moved occurrence keeps both: they are read into
// the row, written into the export, moved with the series when the user moves it (the
// server's item and the row alike, so nothing is orphaned), and the alarm the user
// switches off is gone from the server and stays off after the next refresh.
TEST_F(DavSyncTest, SeriesExceptionsAreKeptMovedAndExported) {
  auto run = [this](const std::string& code, const std::string& text) { return python(code, text); };
  const std::string href = radicale_.calendar_url() + "weekly.ics";
  put(href, kSeries, "text/calendar");
  ASSERT_TRUE(refresh().empty());
  CalendarEvent row = stored_event("ics-a1-weekly-1");
  EXPECT_EQ(row.exdates_json, R"(["2026-03-09T09:00:00Z"])");
  EXPECT_EQ(row.overrides_json,
            R"([{"endUtc":"2026-03-16T14:00:00Z","location":"","recurrenceId":"2026-03-16T09:00:00Z",)"
            R"x("startUtc":"2026-03-16T13:00:00Z","title":"Jour fixe (verlegt)"}])x");
  EXPECT_EQ(row.reminder_minutes, 10);

  // The export holds the series with its exceptions, in its own zone whatever the user's
  // is, so that it keeps its wall-clock time after the change to summer time.
  const std::string exported = write_ics_calendar({row}, runtime::wall_nanos(runtime::system_clock()), "America/New_York");
  EXPECT_NE(exported.find("DTSTART;TZID=Europe/Berlin:20260302T100000\r\n"), std::string::npos)
      << exported;
  EXPECT_EQ(expand_with_exceptions(run, exported, "Europe/Berlin"),
            "1 1 1 03-02@10:00 03-16@14:00* 03-23@10:00 03-30@10:00 04-06@10:00 04-13@10:00 "
            "04-20@10:00 04-27@10:00 05-04@10:00\n");

  // Moved a day and an hour later: the exceptions follow in Berlin time.
  CalendarEvent moved = row;
  moved.start_utc = "2026-03-03T10:00:00Z";
  moved.end_utc = "2026-03-03T11:00:00Z";
  RemoteOutcome outcome;
  ASSERT_TRUE(save_event(services(), moved, &outcome).ok());
  EXPECT_FALSE(outcome.pending) << outcome.error.value_or("");
  std::string text = get(href);
  EXPECT_NE(text.find("EXDATE;TZID=Europe/Berlin:20260310T110000"), std::string::npos) << text;
  EXPECT_NE(text.find("RECURRENCE-ID;TZID=Europe/Berlin:20260317T110000"), std::string::npos) << text;
  EXPECT_EQ(expand_with_exceptions(run, text, "Europe/Berlin"),
            "1 1 1 03-03@11:00 03-17@15:00* 03-24@11:00 03-31@11:00 04-07@11:00 04-14@11:00 "
            "04-21@11:00 04-28@11:00 05-05@11:00\n");
  row = stored_event(row.id);
  EXPECT_EQ(row.exdates_json, R"(["2026-03-10T10:00:00Z"])");
  EXPECT_NE(row.overrides_json.value_or("").find(R"("recurrenceId":"2026-03-17T10:00:00Z")"),
            std::string::npos) << row.overrides_json.value_or("");

  // Reminder off: the alarm leaves the server and does not come back.
  row.reminder_minutes.reset();
  ASSERT_TRUE(save_event(services(), row, &outcome).ok());
  EXPECT_FALSE(outcome.pending) << outcome.error.value_or("");
  EXPECT_EQ(expand_with_exceptions(run, get(href), "Europe/Berlin").substr(0, 6), "0 1 1 ");
  ASSERT_TRUE(refresh().empty());
  EXPECT_FALSE(stored_event(row.id).reminder_minutes.has_value());
  EXPECT_EQ(stored_event(row.id).exdates_json, R"(["2026-03-10T10:00:00Z"])");
}

// Every occurrence in 2026 of each series in the text, as dateutil's recurrence set makes
// it from the server's own text (RRULE, RDATE and EXDATE in the master's zone, overrides
// by their RECURRENCE-ID, marked "*" at their own start), in UTC, one line per series.
std::string independent_occurrences(const PythonRun& python, const std::string& text) {
  return python(
      "import sys, icalendar, zoneinfo, datetime\n"
      "from dateutil.rrule import rrulestr, rruleset\n"
      "c = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "U = datetime.timezone.utc\n"
      "evs = c.walk('VEVENT')\n"
      "for m in [e for e in evs if 'RECURRENCE-ID' not in e]:\n"
      "  s = m['DTSTART'].dt\n"
      "  Z = zoneinfo.ZoneInfo(str(s.tzinfo)) if s.tzinfo and str(s.tzinfo) != 'UTC' else U\n"
      "  wall = lambda d: d.astimezone(Z).replace(tzinfo=None)\n"
      "  r = rruleset()\n"
      "  r.rrule(rrulestr(m['RRULE'].to_ical().decode(), dtstart=wall(s)))\n"
      "  vals = lambda k: [d.dt for x in (m.get(k) if isinstance(m.get(k), list) else [m[k]] if k in m else []) for d in x.dts]\n"
      "  for d in vals('RDATE'): r.rdate(wall(d))\n"
      "  for d in vals('EXDATE'): r.exdate(wall(d))\n"
      "  uid = str(m['UID'])\n"
      "  ov = {wall(e['RECURRENCE-ID'].dt): e for e in evs if 'RECURRENCE-ID' in e and str(e['UID']) == uid}\n"
      "  utc = lambda d: d.replace(tzinfo=Z).astimezone(U) if d.tzinfo is None else d.astimezone(U)\n"
      "  out = sorted((utc(ov[o]['DTSTART'].dt), '*') if o in ov else (utc(o), '') for o in r\n"
      "               if datetime.datetime(2026, 1, 1) <= o < datetime.datetime(2027, 1, 1))\n"
      "  print(uid, ' '.join(d.strftime('%m-%d@%H:%M') + k for d, k in out))\n",
      text);
}

// Our expansion of the stored row in the same form.
std::string our_occurrences(const CalendarEvent& e) {
  std::string out = e.id.starts_with("ics-a1-") ? e.id.substr(7) : e.id;
  const auto from = std::chrono::floor<std::chrono::seconds>(*parse_rfc3339("2026-01-01T00:00:00Z"));
  const auto to = std::chrono::floor<std::chrono::seconds>(*parse_rfc3339("2027-01-01T00:00:00Z"));
  std::string sep = " ";
  for (const Occurrence& o : event_occurrences(e, from, to, "UTC")) {
    const std::string t =
        format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(o.start));
    out += sep + t.substr(5, 5) + "@" + t.substr(11, 5) + (o.recurrence_id ? "*" : "");
  }
  return out + "\n";
}

// Series with added dates, as other clients write them, are read with them; the backend's
// expansion of the rows (which the calendar page shows) agrees with dateutil's reading of
// what the server holds, before and after our edits, which keep the added dates and move
// them with a moved series.
TEST_F(DavSyncTest, AddedDatesAreKeptAndOccurrencesAgreeWithAnIndependentReader) {
  auto run = [this](const std::string& code, const std::string& text) { return python(code, text); };
  const std::string weekly = radicale_.calendar_url() + "weekly.ics";
  put(weekly, replaced(kSeries, "EXDATE;TZID=Europe/Berlin:20260309T100000\r\n",
                       "EXDATE;TZID=Europe/Berlin:20260309T100000\r\n"
                       "RDATE;TZID=Europe/Berlin:20260325T150000,20260401T150000\r\n"),
      "text/calendar");
  const std::string monthly = radicale_.calendar_url() + "monthly.ics";
  put(monthly,
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other Client//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\n"
      "DTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\n"
      "DTSTART:19701101T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\n"
      "END:VTIMEZONE\r\nBEGIN:VEVENT\r\n"
      "UID:monthly-1\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART;TZID=America/New_York:20260130T170000\r\nDTEND;TZID=America/New_York:20260130T180000\r\n"
      "RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=6\r\n"
      "RDATE:20260415T210000Z\r\nEXDATE;TZID=America/New_York:20260529T170000\r\n"
      "SUMMARY:Monatsabschluss\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "text/calendar");
  ASSERT_TRUE(refresh().empty());
  CalendarEvent row = stored_event("ics-a1-weekly-1");
  EXPECT_EQ(row.rdates_json, R"(["2026-03-25T14:00:00Z","2026-04-01T13:00:00Z"])");
  EXPECT_EQ(row.time_zone, "Europe/Berlin");
  const CalendarEvent month_row = stored_event("ics-a1-monthly-1");
  EXPECT_EQ(our_occurrences(row) + our_occurrences(month_row),
            independent_occurrences(run, get(weekly)) + independent_occurrences(run, get(monthly)));
  EXPECT_NE(our_occurrences(month_row).find("03-31@21:00 04-15@21:00 04-30@21:00 06-30@21:00"),
            std::string::npos) << our_occurrences(month_row);

  // A new title leaves the added dates as the server had them.
  row.title = "Jour fixe neu";
  RemoteOutcome outcome;
  ASSERT_TRUE(save_event(services(), row, &outcome).ok());
  EXPECT_FALSE(outcome.pending) << outcome.error.value_or("");
  EXPECT_NE(get(weekly).find("RDATE;TZID=Europe/Berlin:20260325T150000,20260401T150000\r\n"),
            std::string::npos) << get(weekly);
  // Moved an hour later, they move with it, here and there.
  row = stored_event(row.id);
  row.start_utc = "2026-03-02T10:00:00Z";
  row.end_utc = "2026-03-02T11:00:00Z";
  ASSERT_TRUE(save_event(services(), row, &outcome).ok());
  EXPECT_FALSE(outcome.pending) << outcome.error.value_or("");
  EXPECT_NE(get(weekly).find("RDATE;TZID=Europe/Berlin:20260325T160000,20260401T160000\r\n"),
            std::string::npos) << get(weekly);
  EXPECT_EQ(stored_event(row.id).rdates_json, R"(["2026-03-25T15:00:00Z","2026-04-01T14:00:00Z"])");
  ASSERT_TRUE(refresh().empty());
  EXPECT_EQ(our_occurrences(stored_event(row.id)), independent_occurrences(run, get(weekly)));
  // The export keeps them too, in the series' zone.
  const std::string exported = write_ics_calendar({stored_event(row.id)}, runtime::wall_nanos(runtime::system_clock()), "UTC");
  EXPECT_NE(exported.find("RDATE;TZID=Europe/Berlin:20260325T160000\r\n"), std::string::npos)
      << exported;
  EXPECT_EQ(independent_occurrences(run, exported), independent_occurrences(run, get(weekly)));
}

// The server root, the principal or the collection itself, as discovery or the user gave
// it: the refresh finds the default calendar and address book from there, keeps their
// URLs for the writes, and a URL that leads to no collection of its kind is told.
TEST_F(DavSyncTest, CollectionsAreFoundFromTheServerRootOrThePrincipal) {
  put(radicale_.calendar_url() + "one.ics",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:one\r\n"
      "DTSTAMP:20260101T000000Z\r\nDTSTART:20260401T080000Z\r\nDTEND:20260401T090000Z\r\n"
      "SUMMARY:Eins\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "text/calendar");
  put(radicale_.addressbook_url() + "ann.vcf",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann\r\nFN:Ann\r\nEMAIL:ann@example.org\r\nEND:VCARD\r\n",
      "text/vcard");
  struct Case {
    const char* name;
    std::string caldav, carddav;
  };
  const std::vector<Case> cases = {
      {"server root", radicale_.base() + "/", radicale_.base()},
      {"principal", radicale_.base() + "/alice/", radicale_.base() + "/alice/"},
      {"collections", radicale_.calendar_url(), radicale_.addressbook_url()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM calendar_events");
    exec("DELETE FROM contacts");
    set_urls(c.caldav, c.carddav);
    EXPECT_EQ(refresh(), std::vector<std::string>());
    EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events WHERE title = 'Eins'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE email = 'ann@example.org'"), 1);
    const accounts::Account a = account();
    EXPECT_EQ(a.caldav_url, radicale_.calendar_url());
    EXPECT_EQ(a.carddav_url, radicale_.addressbook_url());
  }
  // A write after the discovery goes into the calendar found.
  set_urls(radicale_.base() + "/", radicale_.base() + "/");
  ASSERT_TRUE(refresh().empty());
  CalendarEvent fresh;
  fresh.id = "after-discovery";
  fresh.account_id = "a1";
  fresh.title = "Neu";
  fresh.start_utc = "2026-04-02T08:00:00Z";
  fresh.end_utc = "2026-04-02T09:00:00Z";
  RemoteOutcome outcome;
  ASSERT_TRUE(save_event(services(), fresh, &outcome).ok());
  EXPECT_FALSE(outcome.pending) << outcome.error.value_or("");
  EXPECT_NE(get(radicale_.calendar_url() + "after-discovery.ics").find("SUMMARY:Neu"),
            std::string::npos);

  // The address book given as calendar (and the calendar as address book): told, in both
  // languages, and the rows stay.
  set_urls(radicale_.addressbook_url(), radicale_.calendar_url());
  const std::vector<std::string> problems = refresh();
  EXPECT_EQ(problems,
            std::vector<std::string>(
                {"Unter " + radicale_.addressbook_url() +
                     " wurde kein Kalender gefunden. Bitte die Adresse eines Kalenders (CalDAV) angeben.",
                 "Unter " + radicale_.calendar_url() +
                     " wurde kein Adressbuch gefunden. Bitte die Adresse eines Adressbuchs (CardDAV) angeben."}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 2);
  Result<std::string> none = net::dav::dav_find_collection(
      net::dav::DavItemKind::kEvent, radicale_.addressbook_url(),
      net::dav::DavCredentials{"alice", radicale_.password(), {radicale_.ca_file(), {}}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::kRefused);
  EXPECT_EQ(none.error().text(false), "No calendar was found at " + radicale_.addressbook_url() +
                                          ". Please give the address of a calendar (CalDAV).");
}

// Items deleted by another client leave at the next refresh (a pending one stays); an edit
// of one does not bring it back; a delete of an item changed elsewhere deletes nothing.
TEST_F(DavSyncTest, DeletesElsewhereAndConditionalDeletes) {
  auto simple = [](const std::string& uid, const std::string& title) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260401T080000Z\r\n"
           "DTEND:20260401T090000Z\r\nSUMMARY:" + title + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::string cal = radicale_.calendar_url();
  put(cal + "a.ics", simple("a", "A"), "text/calendar");
  put(cal + "b.ics", simple("b", "B"), "text/calendar");
  put(cal + "c.ics", simple("c", "C"), "text/calendar");
  put(cal + "d.ics", simple("d", "D"), "text/calendar");
  ASSERT_TRUE(refresh().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 4);

  // a goes elsewhere; d too, but d holds an edit of ours that has not been sent yet.
  ASSERT_EQ(radicale_.curl("DELETE", cal + "a.ics", ""), 200);
  ASSERT_EQ(radicale_.curl("DELETE", cal + "d.ics", ""), 200);
  exec("UPDATE calendar_events SET sync_pending = 1 WHERE id = 'ics-a1-d'");
  accounts::Account unreachable = account();
  unreachable.caldav_url = "http://127.0.0.1:9/alice/cal/";
  ASSERT_TRUE(sync::refresh_caldav_events(*db_, unreachable, radicale_.password(), cal, options()).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events WHERE id = 'ics-a1-a'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events WHERE id = 'ics-a1-d'"), 1);
  exec("DELETE FROM calendar_events WHERE id = 'ics-a1-d'");

  // b is deleted elsewhere, then edited here: told, not created again.
  ASSERT_EQ(radicale_.curl("DELETE", cal + "b.ics", ""), 200);
  CalendarEvent b = stored_event("ics-a1-b");
  b.title = "B geändert";
  RemoteOutcome outcome;
  ASSERT_TRUE(save_event(services(), b, &outcome).ok());
  EXPECT_FALSE(outcome.pending);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_NE(outcome.error->find("gelöscht"), std::string::npos) << *outcome.error;
  EXPECT_EQ(radicale_.curl("GET", cal + "b.ics", ""), 404);

  // c changes elsewhere after our last read: our delete is conditional and refused.
  put(cal + "c.ics", simple("c", "C von Bob"), "text/calendar");
  Status removed = delete_event(services(), "ics-a1-c");
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().text().find("geändert"), std::string::npos) << removed.error().text();
  EXPECT_NE(get(cal + "c.ics").find("C von Bob"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events WHERE id = 'ics-a1-c'"), 1);
  // After a refresh the delete goes through.
  ASSERT_TRUE(refresh().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events WHERE id = 'ics-a1-b'"), 0);
  ASSERT_TRUE(delete_event(services(), "ics-a1-c").ok());
  EXPECT_EQ(radicale_.curl("GET", cal + "c.ics", ""), 404);
}

// Deletes made while the server cannot be reached are kept and sent by the first refresh
// that reaches it; meanwhile the item does not come back. One changed elsewhere in the
// meantime is not deleted: it comes back with the other client's change.
TEST_F(DavSyncTest, DeletesWhileTheServerIsAwayAreSentLater) {
  auto simple = [](const std::string& uid, const std::string& title) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260401T080000Z\r\n"
           "DTEND:20260401T090000Z\r\nSUMMARY:" + title + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::string cal = radicale_.calendar_url();
  put(cal + "a.ics", simple("a", "A"), "text/calendar");
  put(cal + "b.ics", simple("b", "B"), "text/calendar");
  put(radicale_.addressbook_url() + "ann.vcf",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann\r\nFN:Ann\r\nEMAIL:ann@example.org\r\nEND:VCARD\r\n",
      "text/vcard");
  ASSERT_TRUE(refresh().empty());

  // Offline: deleted here, the server keeps them for now.
  storage::AppSettings offline = storage::default_app_settings();
  offline.offline_mode = true;
  ASSERT_TRUE(storage::store_app_settings(*db_, offline).ok());
  ASSERT_TRUE(delete_event(services(), "ics-a1-a").ok());
  ASSERT_TRUE(delete_event(services(), "ics-a1-b").ok());
  ASSERT_TRUE(delete_contact(services(), "vcf-a1-ann").ok());
  ASSERT_TRUE(storage::store_app_settings(*db_, storage::default_app_settings()).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM dav_pending_deletes WHERE account_id = 'a1'"), 3);
  EXPECT_EQ(radicale_.curl("GET", cal + "a.ics", ""), 200);

  // A refresh that reads the calendar but cannot write to it: the deletes wait, and the
  // items are not stored again.
  accounts::Account unreachable = account();
  unreachable.caldav_url = "http://127.0.0.1:9/alice/cal/";
  ASSERT_TRUE(sync::refresh_caldav_events(*db_, unreachable, radicale_.password(), cal, options()).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dav_pending_deletes WHERE kind = 'event'"), 2);

  // Another client changes b meanwhile; then the server is reachable again.
  put(cal + "b.ics", simple("b", "B von Bob"), "text/calendar");
  ASSERT_TRUE(refresh().empty());
  EXPECT_EQ(radicale_.curl("GET", cal + "a.ics", ""), 404);
  EXPECT_EQ(radicale_.curl("GET", radicale_.addressbook_url() + "ann.vcf", ""), 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dav_pending_deletes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 0);
  EXPECT_EQ(stored_event("ics-a1-b").title, "B von Bob");
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 1);
}

// Cards as phones write them: an edit of the note leaves the name with its prefix, the
// two-part organisation, the typed number, the preferred address and the linked photo as
// they were; a changed primary address replaces the old one, a cleared number goes.
TEST_F(DavSyncTest, ContactEditsKeepWhatTheFormDoesNotShow) {
  const std::string href = radicale_.addressbook_url() + "erika.vcf";
  const std::vector<std::string> kept = {
      "N:Mustermann;Erika;;Dr.;", "ORG:ACME;Vertrieb", "TEL;TYPE=CELL:+49 170 1",
      "EMAIL;TYPE=INTERNET;TYPE=PREF:erika@example.org",
      "PHOTO;VALUE=uri:https://example.org/erika.jpg", "X-PHONE-APP:yes"};
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:erika-1\r\nFN:Dr. Erika Mustermann\r\n";
  for (const std::string& l : kept) card += l + "\r\n";
  card += "END:VCARD\r\n";
  put(href, card, "text/vcard");
  ASSERT_TRUE(refresh().empty());
  // The lines as the server keeps them (it may normalise what it was given).
  std::vector<std::string> before;
  for (const std::string& l : unfold_content_lines(get(href))) {
    if (!l.starts_with("NOTE") && !l.starts_with("END") && !l.empty()) before.push_back(l);
  }
  ASSERT_GE(before.size(), kept.size() + 3);

  Contact c = stored_contact("vcf-a1-erika-1");
  c.notes = "Messe 2026";
  RemoteOutcome outcome;
  ASSERT_TRUE(save_contact(services(), c, &outcome).ok());
  EXPECT_FALSE(outcome.pending) << outcome.error.value_or("");
  std::string text = get(href);
  for (const std::string& l : before) {
    EXPECT_NE(text.find(l + "\r\n"), std::string::npos) << l << "\n" << text;
  }
  const std::string reader =
      "import sys, vobject\n"
      "v = vobject.readOne(open(sys.argv[1]).read())\n"
      "print(v.n.value.prefix, '|', v.org.value, '|', [e.value for e in v.contents.get('email', [])],\n"
      "      '|', [t.value for t in v.contents.get('tel', [])], '|', v.note.value)\n";
  EXPECT_EQ(python(reader, text),
            "Dr. | ['ACME', 'Vertrieb'] | ['erika@example.org'] | ['+49 170 1'] | Messe 2026\n");

  c = stored_contact(c.id);
  c.email = "erika@new.example";
  c.phone = "";
  ASSERT_TRUE(save_contact(services(), c, &outcome).ok());
  EXPECT_EQ(python(reader, get(href)),
            "Dr. | ['ACME', 'Vertrieb'] | ['erika@new.example'] | [] | Messe 2026\n");
}

// An address book of 25 cards with 200 kB photos (a REPORT answer of about 7 MB) is read
// whole; an answer that breaks off is reported and removes nothing.
TEST_F(DavSyncTest, LargeCollectionsAreReadWholeAndCutAnswersRemoveNothing) {
  const std::string photo(200'000, 'A');
  for (int i = 0; i < 25; ++i) {
    const std::string n = std::to_string(i);
    put(radicale_.addressbook_url() + "p" + n + ".vcf",
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:p" + n + "\r\nFN:Person " + n +
            "\r\nPHOTO;ENCODING=b;TYPE=JPEG:" + photo + "\r\nEND:VCARD\r\n",
        "text/vcard");
  }
  ASSERT_TRUE(refresh().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE length(photo_data_url) > 200000"), 25);

  corvane::testing::FakeHttpServer server;
  const std::string cut =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\">"
      "<d:response><d:href>/book/p1.vcf</d:href><d:propstat><d:prop><d:getetag>\"x\"</d:getetag>"
      "<c:address-data>BEGIN:VCARD\nVERSION:3.0\nUID:p1\nFN:Person 1 neu\nEND:VCARD\n</c:address-data>"
      "</d:prop></d:propstat></d:response><d:response><d:href>/book/p2.vc";
  server.set_routes(json::array({{{"method", "REPORT"}, {"path", "/book/"},
                                  {"responses", json::array({{{"status", 207}, {"body", cut}}})}}}));
  exec("UPDATE contacts SET remote_href = '" + server.https_base() + "/book/' || substr(id, 8) || '.vcf'");
  accounts::Account a = account();
  Result<std::size_t> r = sync::refresh_carddav_contacts(
      *db_, a, "pw", server.https_base() + "/book/", {&clock_, {server.ca_file(), {}}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("nicht vollständig gelesen"), std::string::npos) << r.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 25);
  EXPECT_EQ(stored_contact("vcf-a1-p1").display_name, "Person 1 neu");
}

}  // namespace
}  // namespace corvane::groupware
