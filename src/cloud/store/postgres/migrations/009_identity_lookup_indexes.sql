-- Lookups that every permission check makes: a user's node by user id, and the policies whose
-- user or domain path contains a given path (GiST on both path columns). They also serve the
-- cascading path updates of tree moves.
-- +migrate Up
CREATE INDEX user_nodes__user_id_index ON user_nodes (user_id);
CREATE INDEX policies__user_node_path_gist ON policies USING gist (user_node_path);
CREATE INDEX policies__domain_node_path_gist ON policies USING gist (domain_node_path);
CREATE INDEX direct_policies__user_id_index ON direct_policies (user_id);

-- +migrate Down
DROP INDEX direct_policies__user_id_index;
DROP INDEX policies__domain_node_path_gist;
DROP INDEX policies__user_node_path_gist;
DROP INDEX user_nodes__user_id_index;
