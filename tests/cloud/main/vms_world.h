// The database of a VMS's on-site domain roads: Root, whose global role may create on-site
// domains; the domain, its VMS and his phone are made by the test through the VMS API.
#pragma once

namespace zc::cloud::main {

inline constexpr const char* kVmsWorld = R"SQL(
INSERT INTO users (id, name, surname, password, email, zn_password, locale, create_time) VALUES
  (101, 'Root', '', 'h', 'root@example.com', '', 'en', now());
INSERT INTO user_nodes (id, path, name, user_id) VALUES (21, '1.u101', 'root@example.com', 101);
UPDATE global_roles SET permissions = '"createOnSiteDomains"=>""' WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO user_groups (id, name, global_role_id)
  SELECT 60, 'Admins', id FROM global_roles WHERE uid = 'aa225a98-d7a6-48be-903b-196a09dfcb7e';
INSERT INTO users_user_groups (user_id, user_group_id) VALUES (101, 60);
)SQL";

}  // namespace zc::cloud::main
