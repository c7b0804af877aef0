#include "sync/scheduler.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "accounts/account.h"
#include "accounts/account_store.h"
#include "core/ascii.h"
#include "core/log.h"
#include "mail/unread_badge.h"
#include "runtime/executor.h"
#include "storage/settings.h"
#include "storage/ui_language.h"
#include "send/outbox_sender.h"

namespace corvane::sync {
namespace {

using Clock = runtime::Clock;

// What a recount found. `badge` is the badge's total, none when the store locked meanwhile
// or the recount could not run.
struct UnreadTotals {
  bool german = false;
  bool notifications = false;
  std::int64_t chat_unread = 0;
  std::optional<std::int64_t> badge;
};

struct PlannedJob {
  std::string account_id;
  bool force_mail_event = false;
};

struct JobOutcome {
  std::int64_t new_messages = 0;
  bool mail_event = false;
};

std::int64_t chat_or_zero(storage::DbState& db) {
  Result<std::int64_t> n = mail::count_unread_chat(db);
  return n.ok() ? *n : 0;
}

bool is_push_kind(accounts::AccountKind kind) {
  return kind == accounts::AccountKind::kCorvane || kind == accounts::AccountKind::kJmap;
}

class Scheduler {
 public:
  Scheduler(const SchedulerContext& ctx, std::stop_token stop)
      : ctx_(ctx), db_(ctx.sync.db), stop_(std::move(stop)), permits_(kSyncJobPermits) {}

  void run() {
    if (db_.locked.load()) {
      relock_ = true;
    } else {
      previous_chat_ = chat_or_zero(db_);
    }
    last_optimize_ = ctx_.clock.now();
    while (!stop_.stop_requested()) {
      if (!wait_while_locked()) return;
      if (relock_) {
        relock_ = false;
        last_change_ = 0;
        previous_chat_ = chat_or_zero(db_);
      }
      if (!sleep_before_pass()) return;
      if (db_.locked.load() || db_.offline_mode.load()) continue;
      pass();
    }
  }

 private:
  // Returns once the store is unlocked; false when stopped while waiting.
  bool wait_while_locked() {
    for (;;) {
      // The ticket comes before the look at the flag, so an unlock in between is not lost.
      const runtime::Notifier::Ticket ticket = ctx_.unlock_notifier.ticket();
      if (!db_.locked.load()) return !stop_.stop_requested();
      first_wait_ = true;
      relock_ = true;
      last_change_ = 0;
      ctx_.sync.desktop.show_locked_badge();
      if (!ctx_.unlock_notifier.wait(ticket, stop_)) return false;
    }
  }

  // False when stopped while sleeping.
  bool sleep_before_pass() {
    Clock::Duration pause = kFirstPassDelay;
    if (first_wait_) {
      first_wait_ = false;
    } else {
      Result<storage::AppSettings> settings =
          runtime::run_blocking([this] { return storage::load_app_settings(db_); });
      const storage::AppSettings& used = settings.ok() ? *settings : storage::default_app_settings();
      pause = scheduler_interval(used.sync_interval_secs);
    }
    return !ctx_.clock.sleep_for(pause, stop_) && !stop_.stop_requested();
  }

  std::vector<PlannedJob> plan(const std::vector<accounts::Account>& accounts) {
    const Clock::TimePoint now = ctx_.clock.now();
    std::vector<PlannedJob> jobs;
    for (const accounts::Account& a : accounts) {
      auto last = push_sync_times_.find(a.id);
      const bool force = last == push_sync_times_.end();
      if (is_push_kind(a.kind)) {
        // Push delivers such an account's changes; polling it is only a safety net.
        if (!force && ctx_.push_connected && ctx_.push_connected(a.id) &&
            std::chrono::duration_cast<std::chrono::seconds>(now - last->second) <
                kPushSyncSpacing) {
          continue;
        }
        push_sync_times_[a.id] = now;
      }
      jobs.push_back({a.id, force});
    }
    return jobs;
  }

  JobOutcome job(const PlannedJob& planned) {
    // The permit is held until the job ends; permits are shared by every pass.
    std::optional<runtime::Permit> permit = permits_.acquire(stop_);
    if (!permit || db_.locked.load()) return {};
    Result<std::int64_t> n = ctx_.run_account
                                 ? ctx_.run_account(planned.account_id, stop_)
                                 : run_account_sync(ctx_.sync, planned.account_id, stop_);
    // A failed run has shown itself through "sync:progress" and the account's last error.
    if (!n.ok()) return {};
    return {*n, planned.force_mail_event};
  }

  UnreadTotals load_unread_totals() {
    Result<UnreadTotals> loaded = runtime::run_blocking([this]() -> UnreadTotals {
      UnreadTotals t;
      Result<storage::AppSettings> settings = storage::load_app_settings(db_);
      if (settings.ok()) {
        storage::cache_ui_language(settings->language);
        t.notifications = settings->desktop_notifications;
      }
      // The same language rule as every other backend text.
      t.german = storage::is_german_ui(db_);
      t.chat_unread = chat_or_zero(db_);
      t.badge = mail::unread_badge_total(db_);
      return t;
    });
    if (loaded.ok()) return *std::move(loaded);
    UnreadTotals fallback;
    fallback.chat_unread = previous_chat_;
    fallback.german = storage::is_german_ui(db_);
    return fallback;
  }

  void pass() {
    Result<std::vector<accounts::Account>> listed =
        runtime::run_blocking([this] { return accounts::query_accounts(db_); });
    if (!listed.ok()) spdlog::warn("scheduled pass without accounts: {}", listed.error().text());
    const std::vector<PlannedJob> jobs =
        listed.ok() ? plan(*listed) : std::vector<PlannedJob>{};

    std::vector<runtime::TaskHandle<JobOutcome>> running;
    running.reserve(jobs.size());
    for (const PlannedJob& planned : jobs) {
      running.push_back(
          runtime::default_executor().spawn("sync-job", [this, planned] { return job(planned); }));
    }
    std::int64_t total = 0;
    bool changed = false;
    for (auto& handle : running) {
      Result<JobOutcome> outcome = handle.get();
      if (!outcome.ok()) continue;  // a job that ended abnormally adds nothing
      total = ascii::saturating_add(total, outcome->new_messages);
      changed = changed || outcome->mail_event;
    }
    if (stop_.stop_requested() || db_.locked.load()) return;

    if (ctx_.flush_outbox) {
      ctx_.flush_outbox();
    } else {
      // Failures show in the outbox items themselves.
      send::FlushOptions options;
      options.stop = stop_;
      (void)send::flush_outbox(ctx_.sync.desktop, db_, ctx_.sync.vault, ctx_.sync.sessions, options);
    }

    const std::uint64_t c = db_.change_counter.load();
    if (total >= 1 || changed || c != last_change_) tell(total, changed, c);
    optimize();
  }

  void tell(std::int64_t total, bool changed, std::uint64_t c) {
    runtime::DesktopServices& desktop = ctx_.sync.desktop;
    UnreadTotals totals = load_unread_totals();
    last_change_ = c;
    if (total > 0 || changed) {
      desktop.emit("mail:updated", nullptr);
      if (total > 0 && totals.notifications) {
        desktop.notify("corvane Desktop",
                       std::to_string(total) + (totals.german ? " neue E-Mail(s) eingegangen"
                                                              : " new email(s) received"));
      }
    }
    if (totals.chat_unread != previous_chat_) {
      desktop.emit("chat:updated", nullptr);
      if (totals.chat_unread > previous_chat_ && totals.notifications) {
        const std::int64_t more = totals.chat_unread - previous_chat_;
        desktop.notify(totals.german ? "corvane Team-Chat" : "corvane Team Chat",
                       std::to_string(more) + (totals.german ? " neue Chat-Nachricht(en)"
                                                             : " new chat message(s)"));
      }
      previous_chat_ = totals.chat_unread;
    }
    mail::show_badge_total(desktop, totals.badge);
  }

  void optimize() {
    const Clock::TimePoint now = ctx_.clock.now();
    if (now - last_optimize_ < kOptimizeEvery) return;
    last_optimize_ = now;
    if (ctx_.optimize_database) {
      ctx_.optimize_database();
      return;
    }
    // The body logs its own failure; optimizing is a hint to SQLite and may be missed.
    (void)runtime::run_blocking([this] {
      if (db_.locked.load()) return;
      Status s = db_.with_connection(
          [](storage::Connection& conn) { return conn.exec("PRAGMA optimize;"); });
      if (!s.ok()) spdlog::info("PRAGMA optimize failed: {}", s.error().text());
    });
  }

  const SchedulerContext& ctx_;
  storage::DbState& db_;
  const std::stop_token stop_;
  runtime::CountingSemaphore permits_;  // sync_job_permits, shared by the jobs of every pass
  // When a job was last planned for a corvane or jmap account; never pruned.
  std::map<std::string, Clock::TimePoint> push_sync_times_;
  Clock::TimePoint last_optimize_{};
  std::uint64_t last_change_ = 0;
  std::int64_t previous_chat_ = 0;
  bool first_wait_ = true;
  bool relock_ = false;
};

}  // namespace

std::chrono::seconds scheduler_interval(std::uint64_t secs) {
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 15, 900));
}

void run_sync_scheduler(const SchedulerContext& ctx, std::stop_token stop) {
  Scheduler(ctx, std::move(stop)).run();
}

}  // namespace corvane::sync
