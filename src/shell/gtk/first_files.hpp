#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.hpp"
#include "shell/assets.hpp"

namespace orvik::shell::gtk {

// The page's first files (the page and the script and style sheet it names), decoded on a worker
// while the web process starts, so that the main loop hands them over without decoding them when
// they are asked for. Each is served from here once; later requests decode afresh.
class FirstFiles {
 public:
  using Finish = std::function<void(AssetResponse)>;

  void start(const AssetProvider& assets, std::string csp, std::string page_path, std::function<void(std::function<void()>)> to_main) {
    {
      std::lock_guard lk(mu_);
      pending_.insert(page_path);
    }
    Runtime::get().spawn([this, assets, csp = std::move(csp), page_path, to_main = std::move(to_main)] {
      AssetResponse page = serve_asset(assets, csp, page_path);
      std::vector<std::string> linked = page.status == 200 ? linked_assets(page.body) : std::vector<std::string>{};
      {
        std::lock_guard lk(mu_);
        for (const auto& l : linked) pending_.insert(l);
      }
      deliver(page_path, std::move(page), to_main);
      for (const auto& l : linked) deliver(l, serve_asset(assets, csp, l), to_main);
    });
  }

  // On the main loop: true when the file is (or is being) decoded here; `finish` then runs on the
  // main loop with it, at once or when it is ready.
  bool take(const std::string& path, Finish finish) {
    std::optional<AssetResponse> r;
    {
      std::lock_guard lk(mu_);
      if (auto it = ready_.find(path); it != ready_.end()) {
        r = std::move(it->second);
        ready_.erase(it);
      } else if (pending_.contains(path)) {
        waiting_[path].push_back(std::move(finish));
        return true;
      } else {
        return false;
      }
    }
    finish(std::move(*r));
    return true;
  }

  // Once the page has loaded: what it did not ask for is not kept.
  void drop_unclaimed() {
    std::lock_guard lk(mu_);
    ready_.clear();
  }

 private:
  // The /assets/… addresses that the page's own tags name (src="…", href="…").
  static std::vector<std::string> linked_assets(std::string_view html) {
    std::vector<std::string> out;
    for (std::string_view attr : {"src=\"/assets/", "href=\"/assets/"}) {
      for (std::size_t at = html.find(attr); at != std::string_view::npos; at = html.find(attr, at + 1)) {
        std::size_t from = at + attr.size() - 8;  // the leading "/assets/"
        std::size_t end = html.find('"', from);
        if (end != std::string_view::npos) out.emplace_back(html.substr(from, end - from));
      }
    }
    return out;
  }

  void deliver(const std::string& path, AssetResponse r, const std::function<void(std::function<void()>)>& to_main) {
    to_main([this, path, r = std::move(r)]() mutable {
      std::vector<Finish> waiting;
      {
        std::lock_guard lk(mu_);
        pending_.erase(path);
        if (auto it = waiting_.find(path); it != waiting_.end()) {
          waiting = std::move(it->second);
          waiting_.erase(it);
        }
        if (waiting.empty()) ready_.emplace(path, std::move(r));
      }
      for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i](i + 1 == waiting.size() ? std::move(r) : r);
    });
  }

  std::mutex mu_;
  std::set<std::string> pending_;
  std::map<std::string, AssetResponse> ready_;
  std::map<std::string, std::vector<Finish>> waiting_;
};

}  // namespace orvik::shell::gtk
