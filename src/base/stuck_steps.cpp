#include "base/stuck_steps.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <utility>

#include "base/capped_read.h"
#include "base/never_destroyed.h"
#include "base/unique_fd.h"

namespace tessaron::base {

struct StuckSteps::Ticket {
  std::string path;
  std::size_t bytes = 0;
  // Under the ledger's mu_.
  bool left = false;
  bool done = false;
  bool placed = false;
  std::string place;
};

namespace {

// The soft limit of `resource`; none where it is unlimited or unknown.
std::optional<std::size_t> soft_limit(int resource) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// A mount point as mountinfo writes it: space, tab, line feed and
// backslash as octal escapes.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '\\' && i + 3 < text.size() &&
                        text.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos;
    if (escape) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool lies_in(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::string normal_form(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(".") : out;
}

}  // namespace

StuckLimits StuckLimits::here() {
  StuckLimits limits;
  const std::size_t descriptors = soft_limit(RLIMIT_NOFILE).value_or(1024);
  std::size_t steps = descriptors / 8;
  if (const auto slots = soft_limit(RLIMIT_NPROC)) steps = std::min(steps, *slots / 4);
  limits.steps = std::clamp<std::size_t>(steps, 16, 1024);
  limits.per_place = std::clamp<std::size_t>(descriptors / 128, 2, 64);
  std::size_t bytes = std::size_t{256} << 20;
  if (const auto space = soft_limit(RLIMIT_AS)) bytes = std::min(bytes, *space / 8);
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    bytes = std::min(bytes, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 8);
  }
  limits.bytes = std::max<std::size_t>(bytes, std::size_t{1} << 20);
  return limits;
}

std::string mount_point_of(const std::string& given) {
  const std::string path = normal_form(given);
  std::string best;
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() >= 0) {
    if (auto text = read_capped(fd.get(), std::size_t{4} << 20)) {
      std::istringstream lines(*text);
      std::string line;
      while (std::getline(lines, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string field;
        std::string point;
        for (int i = 0; i < 5 && fields >> field; ++i) point = field;
        point = unescape(point);
        if (!point.starts_with('/') || !lies_in(path, point)) continue;
        if (point.size() > best.size() || best.empty()) best = point;
      }
    }
  }
  if (!best.empty()) return best;
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? path : parent;
}

StuckSteps::StuckSteps(StuckLimits limits, std::function<std::string(const std::string&)> place_of)
    : place_of_(std::move(place_of)), limits_(limits) {}

StuckSteps& StuckSteps::process_wide() {
  static NeverDestroyed<StuckSteps> ledger(StuckLimits::here());
  return *ledger;
}

void StuckSteps::set_limits(StuckLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

StuckLimits StuckSteps::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

void StuckSteps::place_running() {
  std::vector<std::shared_ptr<Ticket>> unplaced;
  {
    std::lock_guard lock(mu_);
    for (const auto& step : running_) {
      if (!step->placed) unplaced.push_back(step);
    }
  }
  // The mount table is a file to read: without the lock.
  std::vector<std::string> places;
  places.reserve(unplaced.size());
  for (const auto& step : unplaced) places.push_back(place_of_(step->path));
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < unplaced.size(); ++i) {
    if (unplaced[i]->placed) continue;
    unplaced[i]->place = std::move(places[i]);
    unplaced[i]->placed = true;
  }
}

Result<std::shared_ptr<StuckSteps::Ticket>, std::string> StuckSteps::enter(const std::string& path,
                                                                           std::size_t bytes) {
  auto ticket = std::make_shared<Ticket>();
  ticket->path = path;
  ticket->bytes = bytes;
  {
    std::lock_guard lock(mu_);
    if (stuck_.empty() && running_.size() < std::max<std::size_t>(1, limits_.steps / 2)) {
      running_.push_back(ticket);
      return ticket;
    }
  }
  ticket->place = place_of_(path);
  ticket->placed = true;
  place_running();
  std::lock_guard lock(mu_);
  std::size_t here = 0;
  for (const auto& step : stuck_) here += step->place == ticket->place ? 1 : 0;
  std::size_t running_here = 0;
  for (const auto& step : running_) running_here += step->place == ticket->place ? 1 : 0;
  // One place may hold at most half of all: the other half is left to the
  // places that answer.
  const std::size_t half = std::max<std::size_t>(1, limits_.steps / 2);
  if (here < limits_.per_place && running_here >= half) here = running_here;
  if (here >= limits_.per_place || running_here >= half) {
    return Err(ticket->place + " does not answer: " + std::to_string(here) +
               " earlier calls there are still waiting for the system; none is started there "
               "until they end");
  }
  if (running_.size() >= limits_.steps ||
      (!stuck_.empty() && stuck_bytes_ + bytes > limits_.bytes)) {
    // The places of the steps left running, else those where most run.
    std::vector<std::pair<std::string, std::size_t>> counts;
    const auto& named = stuck_.empty() ? running_ : stuck_;
    for (const auto& step : named) {
      auto at = std::find_if(counts.begin(), counts.end(),
                             [&step](const auto& count) { return count.first == step->place; });
      if (at == counts.end()) {
        counts.emplace_back(step->place, 1);
      } else {
        ++at->second;
      }
    }
    std::size_t most = 0;
    for (const auto& count : counts) most = std::max(most, count.second);
    std::string places;
    for (const auto& [place, count] : counts) {
      if (!stuck_.empty() || count == most) places += (places.empty() ? "" : ", ") + place;
    }
    return Err("too many calls are still waiting for places that do not answer (" + places +
               "); none is started until they end");
  }
  running_.push_back(ticket);
  return ticket;
}

void StuckSteps::left_running(const std::shared_ptr<Ticket>& ticket) {
  bool placed = false;
  {
    std::lock_guard lock(mu_);
    if (ticket->done || ticket->left) return;
    placed = ticket->placed;
  }
  std::string place = placed ? std::string() : place_of_(ticket->path);
  std::lock_guard lock(mu_);
  if (ticket->done || ticket->left) return;
  if (!ticket->placed) {
    ticket->place = std::move(place);
    ticket->placed = true;
  }
  ticket->left = true;
  stuck_.push_back(ticket);
  stuck_bytes_ += ticket->bytes;
}

void StuckSteps::ended(const std::shared_ptr<Ticket>& ticket) {
  std::lock_guard lock(mu_);
  if (ticket->done) return;
  ticket->done = true;
  if (const auto at = std::find(running_.begin(), running_.end(), ticket); at != running_.end()) {
    running_.erase(at);
  }
  if (!ticket->left) return;
  if (const auto at = std::find(stuck_.begin(), stuck_.end(), ticket); at != stuck_.end()) {
    stuck_.erase(at);
    stuck_bytes_ -= ticket->bytes;
  }
}

StuckSteps::Held StuckSteps::held() const {
  std::lock_guard lock(mu_);
  return {stuck_.size(), stuck_bytes_, running_.size()};
}

}  // namespace tessaron::base
