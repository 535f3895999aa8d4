#include "cloud/util/discovery/discovery.h"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cloud/errors/entity.h"
#include "common/fiber/fiber.h"

namespace zc::discovery {
namespace json = boost::json;

std::string ServiceAddress::String() const { return fmt::format("{}:{}", Address, Port); }

Result<std::string> ServiceInfo::GetAddressByTag(const std::string& tag) const {
  auto it = Addresses.find(tag);
  if (it == Addresses.end()) return Fail(NewError(fmt::format("addr by tag: {} not found", tag)));
  if (it->second.Address.empty()) return Fail(NewError(fmt::format("addr by tag: {} is empty", tag)));
  return it->second.String();
}

Result<std::string> ServiceInfo::GetWanAddress() const {
  auto it = Addresses.find("wan");
  if (it == Addresses.end()) return Fail(NewError("wan address not found"));
  if (it->second.Address.empty()) return Fail(NewError("wan address is empty"));
  return it->second.String();
}

Result<std::string> ServiceInfo::GetLanAddress() const {
  auto it = Addresses.find("lan");
  if (it == Addresses.end()) return Fail(NewError("lan address not found"));
  if (it->second.Address.empty()) return Fail(NewError("lan address is empty"));
  return it->second.String();
}

bool ServiceInfo::IsTagsExist(const std::vector<std::string>& tags) const {
  for (const auto& t : tags) {
    if (std::find(Tags.begin(), Tags.end(), t) == Tags.end()) return false;
  }
  return true;
}

// ---- Consul ----

std::string ConsulTagFilter(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& tag : tags) {
    if (!out.empty()) out += " and ";
    out += '"';
    for (char c : tag) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\" in Service.Tags";
  }
  return out;
}

// Easy handles kept for reuse, so that their connections to the agent stay open between calls;
// concurrent calls each take a handle of their own.
struct ConsulClient::Http {
  std::string base;
  std::string token;
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Http() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }

  static std::string Escape(const std::string& s) {
    char* e = curl_escape(s.data(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
  }

  // Sends the request; the body of a 200 answer, else an error.
  Result<std::string> Call(const char* method, const std::string& path, const std::string& body) {
    CURL* curl = nullptr;
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        curl = idle.back();
        idle.pop_back();
      }
    }
    if (!curl) curl = curl_easy_init();
    if (!curl) return Fail(NewError("curl: cannot make a handle"));
    std::string out;
    curl_easy_reset(curl);
    std::string url = base + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_slist* headers = nullptr;
    if (!token.empty()) headers = curl_slist_append(headers, ("X-Consul-Token: " + token).c_str());
    if (std::string_view(method) != "GET") {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    // The exchange blocks its thread: a request's fiber hands it to the pool, so that an agent
    // that answers slowly holds this call alone and not every request of its event loop.
    CURLcode rc = fiber::RunBlocking([curl] { return curl_easy_perform(curl); });
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    {
      std::lock_guard lock(mu);
      idle.push_back(curl);
    }
    if (rc != CURLE_OK) return Fail(NewError(fmt::format("{} {}: {}", method, url, curl_easy_strerror(rc))));
    if (status != 200) return Fail(NewError(fmt::format("Unexpected response code: {} ({})", status, out)));
    return out;
  }
};

ConsulClient::ConsulClient(std::string base_url, std::string token) : http_(std::make_unique<Http>()) {
  http_->base = std::move(base_url);
  http_->token = std::move(token);
}

ConsulClient::~ConsulClient() = default;

Result<std::shared_ptr<ConsulClient>> NewConsulClient(const std::string& addr) {
  static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!inited) return Fail(Errorf("failed init consul client: {}", NewError("curl init failed")));
  std::string base = addr;
  if (base.find("://") == std::string::npos) {
    const char* ssl = std::getenv("CONSUL_HTTP_SSL");
    base = (ssl && (std::string_view(ssl) == "true" || std::string_view(ssl) == "1") ? "https://" : "http://") + base;
  }
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return Fail(Errorf("failed init consul client: {}", NewError(fmt::format("Unknown protocol scheme: {}", addr))));
  }
  while (base.ends_with("/")) base.pop_back();
  const char* token = std::getenv("CONSUL_HTTP_TOKEN");
  return std::make_shared<ConsulClient>(base, token ? token : "");
}

Result<std::string> ConsulClient::Register(const ServiceInfo& info) {
  json::object tagged;
  for (const auto& [tag, a] : info.Addresses) tagged[tag] = json::object{{"Address", a.Address}, {"Port", a.Port}};
  json::array tags;
  for (const auto& t : info.Tags) tags.emplace_back(t);
  json::object reg{{"ID", info.ID},
                   {"Name", info.Name},
                   {"Tags", std::move(tags)},
                   {"TaggedAddresses", std::move(tagged)},
                   {"Check", json::object{{"HTTP", info.URLForHTTPCheck}, {"Interval", "10s"}, {"Timeout", "6s"}}}};
  auto r = http_->Call("PUT", "/v1/agent/service/register", json::serialize(reg));
  if (!r) {
    return Fail(Errorf("failed registration in consul service with id: {} and name: {} with error: {}", info.ID,
                       info.Name, r.error()));
  }
  return info.ID;
}

Error ConsulClient::DeRegister(const std::string& id) {
  auto r = http_->Call("PUT", "/v1/agent/service/deregister/" + Http::Escape(id), "");
  if (!r) return Errorf("failed derigister service with id: {} with error: {}", id, r.error());
  return {};
}

Result<std::vector<ServiceInfo>> ConsulClient::Search(const std::string& name, const std::vector<std::string>& tags) {
  std::string filter = ConsulTagFilter(tags);
  std::string path = "/v1/health/service/" + Http::Escape(name) + "?passing=1";
  if (!filter.empty()) path += "&filter=" + Http::Escape(filter);
  auto body = http_->Call("GET", path, "");
  if (!body) return Fail(Errorf("consul service search error: {}", body.error()));
  std::vector<ServiceInfo> out;
  try {
    json::value v = json::parse(*body);
    if (v.is_null()) return out;
    for (const auto& entry : v.as_array()) {
      const auto& svc = entry.as_object().at("Service").as_object();
      ServiceInfo info;
      auto text = [&](const char* k) -> std::string {
        auto* p = svc.if_contains(k);
        return p && p->is_string() ? std::string(p->as_string()) : std::string();
      };
      info.ID = text("ID");
      info.Name = text("Service");
      if (auto* t = svc.if_contains("Tags"); t && t->is_array()) {
        for (const auto& tag : t->as_array()) info.Tags.emplace_back(tag.as_string());
      }
      if (auto* ta = svc.if_contains("TaggedAddresses"); ta && ta->is_object()) {
        for (const auto& [tag, a] : ta->as_object()) {
          ServiceAddress sa;
          if (auto* x = a.as_object().if_contains("Address"); x && x->is_string()) sa.Address = std::string(x->as_string());
          if (auto* x = a.as_object().if_contains("Port"); x && x->is_number()) sa.Port = x->to_number<int64_t>();
          info.Addresses[std::string(tag)] = sa;
        }
      }
      out.push_back(std::move(info));
    }
  } catch (const std::exception& e) {
    return Fail(Errorf("consul service search error: {}", NewError(fmt::format("decoding answer: {}", e.what()))));
  }
  return out;
}

// ---- Redis ----

struct RedisServiceDiscovery::Job {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;

  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

RedisServiceDiscovery::RedisServiceDiscovery(std::string key_prefix, redis::RedisCmdExec cmd_exec,
                                             std::chrono::nanoseconds entity_expire_ttl, log::Logger logger)
    : key_prefix_(std::move(key_prefix)), cmd_exec_(std::move(cmd_exec)), entity_expire_ttl_(entity_expire_ttl),
      log_(std::move(logger)) {}

RedisServiceDiscovery::~RedisServiceDiscovery() {
  std::map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::unique_lock lock(mu_);
    jobs.swap(close_extend_job_map_);
  }
  for (auto& [id, job] : jobs) job->Stop();
}

Error RedisServiceDiscovery::Write(const ServiceInfo& info, const std::string& registration_id) {
  std::string data = msgpack::Marshal(info);
  if (Error err = cmd_exec_.CreateKeyWithExpire(Context::Background(), key_prefix_ + ":" + registration_id, data,
                                                entity_expire_ttl_);
      err) {
    return Errorf("failed create service info entity to redis: {}", err);
  }
  return {};
}

void RedisServiceDiscovery::StartJob(const ServiceInfo& info, const std::string& registration_id) {
  auto job = std::make_shared<Job>();
  auto period = entity_expire_ttl_ / 3;
  auto log = log_.WithField("serviceID", registration_id);
  std::string key = key_prefix_ + ":" + registration_id;
  // The thread only reads job, the command layer and its own copies; DeRegister and the destructor
  // join it before either goes away.
  job->thread = std::thread([this, job_ptr = job.get(), period, log, key, info, registration_id] {
    Job& job = *job_ptr;
    log.WithField("interval", log::FormatDuration(period)).Debug("start service info extend job");
    std::unique_lock lock(job.mu);
    while (true) {
      if (job.cv.wait_for(lock, period, [&] { return job.stop; })) {
        log.Debug("finish extent service info entity to redis job");
        return;
      }
      lock.unlock();
      log.Debug("try extent service info entity to redis");
      auto ok = cmd_exec_.KeySetExpire(Context::Background(), key, entity_expire_ttl_);
      if (!ok) {
        log.WithError(ok.error()).Error("failed extent service info entity to redis");
      } else {
        if (!*ok) {
          log.Debug("not found service entity to redis, try new register");
          if (Error err = Write(info, registration_id); err) {
            log.WithError(err).Error("failed register service info entity to redis");
          }
        }
        log.Debug("finish extent service info entity to redis");
      }
      lock.lock();
    }
  });
  std::unique_lock lock(mu_);
  auto& slot = close_extend_job_map_[registration_id];
  if (slot) {
    // Registered again: the earlier renewal ends, the new one takes over.
    auto old = std::move(slot);
    slot = job;
    lock.unlock();
    old->Stop();
  } else {
    slot = job;
  }
}

Result<std::string> RedisServiceDiscovery::Register(const ServiceInfo& info) {
  std::string id = info.Name + ":" + info.ID;
  if (Error err = Write(info, id); err) return Fail(err);
  StartJob(info, id);
  return id;
}

Error RedisServiceDiscovery::DeRegister(const std::string& registration_id) {
  // Stop the renewal first so that no tick writes the entry again after it is deleted.
  std::shared_ptr<Job> job;
  {
    std::unique_lock lock(mu_);
    if (auto it = close_extend_job_map_.find(registration_id); it != close_extend_job_map_.end()) {
      job = std::move(it->second);
      close_extend_job_map_.erase(it);
    }
  }
  if (job) job->Stop();
  if (Error err = cmd_exec_.DeleteKeys(Context::Background(), {key_prefix_ + ":" + registration_id}); err) {
    if (job) {
      // The entry is still there: keep it alive as before.
      auto got = cmd_exec_.GetBytesByKeyCheckExist(Context::Background(), key_prefix_ + ":" + registration_id);
      ServiceInfo info;
      if (got && got->second && !msgpack::Unmarshal(got->first, info)) StartJob(info, registration_id);
    }
    return Errorf("failed delete service info entity from redis: {}", err);
  }
  return {};
}

Result<std::vector<ServiceInfo>> RedisServiceDiscovery::Search(const std::string& name,
                                                               const std::vector<std::string>& tags) {
  Context ctx = Context::Background();
  auto keys = cmd_exec_.GetKeysByPattern(ctx, key_prefix_ + ":" + name);
  if (!keys) return Fail(Errorf("failed get keys: {}", keys.error()));
  if (keys->empty()) return std::vector<ServiceInfo>{};
  auto values = cmd_exec_.BulkGetByKeys(ctx, *keys);
  if (!values) return Fail(Errorf("failed get values by keys: {}", values.error()));
  std::vector<ServiceInfo> out;
  for (const auto& v : *values) {
    if (!v) continue;
    ServiceInfo info;
    if (Error err = msgpack::Unmarshal(*v, info); err) return Fail(err);
    if (info.IsTagsExist(tags)) out.push_back(std::move(info));
  }
  if (out.empty()) return Fail(model::ErrEntityNotFound());
  return out;
}

Result<std::shared_ptr<ServiceDiscovery>> NewServiceDiscovery(const std::string& consul_addr, redis::ClientPtr client,
                                                              log::Logger logger) {
  auto trimmed = consul_addr;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!trimmed.empty() && ws(trimmed.back())) trimmed.pop_back();
  while (!trimmed.empty() && ws(trimmed.front())) trimmed.erase(trimmed.begin());
  if (!trimmed.empty()) {
    auto c = NewConsulClient(trimmed);
    if (!c) return Fail(Errorf("failed init consul service discovery: {}", c.error()));
    return std::shared_ptr<ServiceDiscovery>(*c);
  }
  if (client) {
    return std::shared_ptr<ServiceDiscovery>(std::make_shared<RedisServiceDiscovery>(
        kServiceDiscoveryPrefix, redis::RedisCmdExec(std::move(client)), std::chrono::seconds(30), std::move(logger)));
  }
  return Fail(NewError("failed create sd instance because empty addr and nil redis client"));
}

}  // namespace zc::discovery
