// Streaming keys: each lets an outside encoder push a live stream to the media server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/pg/record.h"

namespace zc::model::streaming {

// One streaming key of a user. The links are no columns; the streaming service fills them.
struct Info {
  int64_t ID = 0;                    // id
  std::string Key;                   // key
  std::string Name;                  // name
  int64_t UserID = 0;                // user_id
  zc::Time CreateTime{};             // create_time
  std::optional<zc::Time> HistoryTime;  // history_time: set when the key is deleted
  std::string RTMPLink;
  std::string RTMPSLink;
  std::string RTSPLink;
  std::string RTSPSLink;
};

}  // namespace zc::model::streaming

template <>
struct zc::pg::Columns<zc::model::streaming::Info> {
  using T = zc::model::streaming::Info;
  static constexpr auto fields =
      zc::Fields(Col("id", &T::ID), Col("key", &T::Key), Col("name", &T::Name), Col("user_id", &T::UserID),
                      Col("create_time", &T::CreateTime), Col("history_time", &T::HistoryTime));
};
