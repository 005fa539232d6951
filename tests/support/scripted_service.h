// A control service scripted by the test, on in-memory pipes, and the app's
// model running against it: each request is answered by the test's function
// (a result, a coded error, or silence), events are sent on demand, and the
// service can die. The model's and the controller's tests drive it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "model/model.h"
#include "net/pipe.h"
#include "support/wait.h"

namespace scripted {

using namespace std::chrono_literals;
using ipc::Json;

// Answers one request: a result, a coded error, or nothing at all (the
// request stays unanswered).
struct Answer {
  Json Result = Json::object();
  std::optional<ipc::Error> Error;
  bool Silent = false;
};
inline Answer result(Json j) {
  Answer a;
  a.Result = std::move(j);
  return a;
}
inline Answer failure(std::string code, std::string message) {
  Answer a;
  a.Error = ipc::Error{std::move(code), std::move(message)};
  return a;
}
inline Answer silence() {
  Answer a;
  a.Silent = true;
  return a;
}

// A service that answers each request through `answer` on its own thread and
// can send events; each Dial opens a new connection to it.
class scriptedService {
 public:
  std::function<Answer(const std::string& method, const Json& params)> answer;

  ~scriptedService() { Drop(); }

  model::Model::DialFunc Dialer() {
    return [this](const base::Context&,
                  const std::string&) -> base::Result<std::unique_ptr<ipc::Client>> {
      ++dials;
      if (refuse.load()) return base::Fail(base::Error("dial: no such file or directory"));
      auto [ours, theirs] = net::Pipe();
      std::lock_guard lock(mu_);
      conns_.push_back(std::shared_ptr<net::Conn>(std::move(ours)));
      threads_.emplace_back([this, c = conns_.back()] { serve(*c); });
      return ipc::Client::New(std::move(theirs));
    };
  }

  void Emit(const std::string& event, const Json& data) {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(conns_.empty());
    ipc::Message m;
    m.Event = event;
    m.Data = data;
    (void)ipc::WriteLine(*conns_.back(), ipc::EncodeMessage(m));
  }

  // Ends every connection, as a service that dies.
  void Drop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }
  std::vector<Json> Params() {
    std::lock_guard lock(mu_);
    return params_;
  }

  std::atomic<bool> refuse{false};
  std::atomic<int> dials{0};

 private:
  void serve(net::Conn& c) {
    ipc::LineReader r(c);
    while (auto line = r.ReadLine()) {
      auto req = ipc::DecodeRequest(*line);
      if (!req) return;
      Answer a;
      {
        std::lock_guard lock(mu_);
        methods_.push_back(req->Method);
        params_.push_back(req->Params);
      }
      if (answer) a = answer(req->Method, req->Params);
      if (a.Silent) continue;
      ipc::Message m;
      m.ID = req->ID;
      if (a.Error) {
        m.Error = a.Error;
      } else {
        m.Result = a.Result;
      }
      std::lock_guard lock(mu_);
      if (!ipc::WriteLine(c, ipc::EncodeMessage(m))) return;
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> methods_;
  std::vector<Json> params_;
};

inline Json logRecords(std::uint64_t from, std::uint64_t to) {
  Json list = Json::array();
  for (auto seq = from; seq <= to; ++seq) {
    list.push_back(Json{{"seq", seq},
                        {"time", "2026-01-02T03:04:05Z"},
                        {"level", "INFO"},
                        {"msg", "record " + std::to_string(seq)}});
  }
  return list;
}

inline Answer normal(const std::string& method, const Json&) {
  if (method == "hello") return result(Json{{"version", 4}});
  if (method == "logs") return result(nullptr);
  return {};
}

// Runs the model's loop on a task and records every change mask.
class runningModel {
 public:
  explicit runningModel(scriptedService& svc, std::function<void(model::Model&)> setup = {}) {
    m.Dial = svc.Dialer();
    m.MinRetry = 5ms;
    m.MaxRetry = 20ms;
    m.CallTimeout = 30s;  // the machine may be loaded; nothing waits for it
    m.OnChange = [this](model::Change c) {
      std::lock_guard lock(mu);
      changes.push_back(c);
    };
    if (setup) setup(m);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    loop_ = std::thread([this, ctx] { m.Run(ctx); });
  }
  ~runningModel() {
    cancel_();
    loop_.join();
  }

  bool Reaches(model::Conn c) {
    return testwait::Eventually([&] { return m.State().Conn == c; }, 30s);
  }
  bool Saw(model::Change want) {
    return testwait::Eventually([&] {
      std::lock_guard lock(mu);
      for (model::Change c : changes) {
        if ((c & want) == want) return true;
      }
      return false;
    });
  }

  model::Model m;
  std::mutex mu;
  std::vector<model::Change> changes;

 private:
  std::function<void()> cancel_;
  std::thread loop_;
};

}  // namespace scripted
