/*
 * Runs many callers from one thread: drive() asks a Steps function for each caller's next line,
 * type() sends it and starts the clock, and on_readable() stops it when the awaited prompt ends
 * the text. The round trips gather in Samples by kind, and report() turns them into counters. A
 * caller has at most one line outstanding.
 */
#include "bench/driver.h"

#include <poll.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace bbs_bench {

using Clock = std::chrono::steady_clock;

void Caller::type(const Step& step) {
  // Clearing comes before sending, so an old prompt cannot pass for the new answer. until_ is only
  // a view, so the prompt's characters must outlive the wait.
  clear();
  until_ = step.until;
  kind_ = step.kind;
  waiting_ = true;
  sent_ = Clock::now();
  if (step.send) send_line(step.line);
}

bool Caller::on_readable(double* us, std::string* kind) {
  ++wakes_;
  if (!receive()) return false;
  // The prompt must be the last thing received. If only "Your cho" has come, the caller stays
  // waiting and the outputs are left untouched; a later read completes the match.
  if (!waiting_ || text_.size() < until_.size() ||
      std::string_view(text_).substr(text_.size() - until_.size()) != until_) {
    return false;
  }
  waiting_ = false;
  *us = std::chrono::duration<double, std::micro>(Clock::now() - sent_).count();
  *kind = kind_;
  return true;
}

bool TelnetCaller::receive() {
  if (!telnet_.receive()) return false;
  text_ += telnet_.text();
  // Without this the next read would append the same text again.
  telnet_.clear_text();
  return true;
}

void Samples::add(const Samples& more) {
  for (const auto& [kind, v] : more.us) us[kind].insert(us[kind].end(), v.begin(), v.end());
  seconds += more.seconds;
  lines += more.lines;
}

Samples drive(Callers& callers, std::size_t count, std::size_t in_flight, const Steps& steps,
              std::chrono::seconds limit) {
  Samples s;
  std::vector<int> next(count, 0);
  std::vector<pollfd> fds;
  std::vector<std::size_t> waiting;
  std::deque<std::size_t> turns;
  for (std::size_t i = 0; i < count; ++i) turns.push_back(i);
  std::size_t busy = 0;
  Step step;
  const auto t0 = Clock::now();
  const auto until = t0 + limit;
  for (;;) {
    while (busy < in_flight && !turns.empty()) {
      const std::size_t i = turns.front();
      turns.pop_front();
      // A caller whose steps are finished is not put back in turns, so the run ends once no line
      // is in flight. With three callers and one line in flight the order is 0, 1, 2, 0.
      if (steps(static_cast<int>(i), next[i]++, &step)) {
        callers[i]->type(step);
        ++busy;
      }
    }
    if (busy == 0) break;
    // Only the callers awaiting an answer are polled, so that one line in flight costs the
    // driver one socket, as a lone caller would.
    fds.clear();
    waiting.clear();
    bool pending = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (callers[i]->idle()) continue;
      fds.push_back({callers[i]->fd(), POLLIN, 0});
      waiting.push_back(i);
      // pending() stands first so that each waiting caller is asked, even after one has said yes.
      pending = callers[i]->pending() || pending;
    }
    if (Clock::now() > until) throw std::runtime_error("the server stopped answering in time");
    // Bytes already read would not wake poll, so it does not wait for them; otherwise it returns
    // within a second and the time limit is checked again.
    if (poll(fds.data(), fds.size(), pending ? 0 : 1000) < 0) {
      throw std::runtime_error("poll failed");
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0 && !(pending && callers[waiting[k]]->pending())) continue;
      const std::size_t i = waiting[k];
      Caller& c = *callers[i];
      double us = 0;
      std::string kind;
      const bool done = c.on_readable(&us, &kind);
      // Checked even when the answer is complete, so a caller cut off right after its prompt still
      // ends the run.
      if (c.failed()) {
        throw std::runtime_error("a caller lost its connection; it had: " +
                                 c.text().substr(0, 400));
      }
      if (!done) continue;
      --busy;
      ++s.lines;
      if (!kind.empty()) s.us[kind].push_back(us);
      turns.push_back(i);
    }
  }
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return s;
}

Steps logon_steps(std::function<std::string(int)> userid, std::string password) {
  return [userid = std::move(userid), password = std::move(password)](int i, int n, Step* s) {
    switch (n) {
      case 0:  // the greeting
        *s = {"", "User-ID: ", "", false};
        return true;
      case 1:
        *s = {userid(i), "Password: ", ""};
        return true;
      case 2:  // the host's menu
        *s = {password, kChoice, ""};
        return true;
      case 3:  // the module's main menu
        *s = {"1", kChoice, ""};
        return true;
      default:
        return false;
    }
  };
}

Steps enter_steps() {
  return [](int, int n, Step* s) {
    switch (n) {
      // Nothing is typed: the menu is already on its way after the SSH logon.
      case 0:  // the host's menu
        *s = {"", kChoice, "", false};
        return true;
      case 1:
        *s = {"1", kChoice, ""};
        return true;
      default:
        return false;
    }
  };
}

Steps menu_steps(int rounds) {
  return [rounds](int, int n, Step* s) {
    if (n >= rounds) return false;
    *s = {"V", kChoice, "menu"};
    return true;
  };
}

void report(benchmark::State& state, const std::string& prefix, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  // The index is rounded down: with 10 samples p50 is v[5] and p99 is v[9], the same as the
  // maximum, so p99 needs many samples to mean more.
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  state.counters[prefix + "_p50_us"] = at(0.50);
  state.counters[prefix + "_p99_us"] = at(0.99);
  state.counters[prefix + "_max_us"] = v.back();
  state.counters[prefix + "_n"] = static_cast<double>(v.size());
}

}  // namespace bbs_bench
