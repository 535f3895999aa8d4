/*
 * Fills the audit_templates table with Russian and English sentence templates, one row per event
 * type and language, and reads them back as a map for one language. The first migration's rows are
 * partly written out and partly built from a table of wordings; later migrations add rows or
 * reword existing ones. Each migration is a closure that db::Postgres::Migrate runs in list order
 * and records in a tracking table. A read goes from Service to PostgresRepository, whose query
 * fills the gaps of the requested language from the default one. The migrations have to run before
 * the first read, because they create the table.
 */
#include <algorithm>

#include <fmt/format.h>

#include "data/dictionary/dictionary.h"
#include "data/dictionary/sqltext.h"

namespace zc::data::dictionary::audit {
namespace {

using sqltext::Lit;
using sqltext::Run;

// One event type with both of its texts: Insert makes two table rows of it, Update at most two
// statements. Every key ends in .success or .failed except audit.domain.online and
// audit.domain.offline. An empty text means "leave alone" to Update only; Insert would store it as
// an empty template, since NOT NULL lets an empty string through.
struct Row {
  std::string key, ru, en;
};

// Adds all rows in one statement, so an error leaves none of them behind. An event type and
// language that the table already holds keep their stored text, which makes the step repeatable
// and lets the last migration offer the first one's rows again without undoing later rewording.
// The list must not be empty: the statement would then have nothing after VALUES, which is a
// syntax error.
Error Insert(db::Postgres& db, const std::vector<Row>& rows) {
  std::string values;
  for (const auto& r : rows) {
    if (!values.empty()) values += ", ";
    // Placeholders such as {user} survive because they arrive inside arguments, and fmt reads only
    // the format string as a pattern. The key is one argument used twice: two rows give four value
    // groups, ru before en for each key.
    values += fmt::format("({0}, 'ru', {1}), ({0}, 'en', {2})", Lit(r.key), Lit(r.ru), Lit(r.en));
  }
  // No conflict column is named, so any unique constraint counts; the one this table is created
  // with is its primary key. The clause also covers a key repeated within the statement itself:
  // the first text is kept and the second dropped, instead of the whole insert failing.
  return Run(db, "INSERT INTO audit_templates (audit_event_type, lang, template) VALUES " + values +
                     " ON CONFLICT DO NOTHING");
}

// One UPDATE per language row; an empty text leaves that language's row as it is.
// (Rows hold their texts: the common frame's rows are made at first use.)
Error Update(db::Postgres& db, const std::vector<Row>& rows) {
  // The statements run one after another with no transaction around the step, so a failure leaves
  // the earlier ones applied; running the step again sets the same texts. A key that the table
  // does not hold updates nothing, which SQL does not count as an error, so the migration that
  // inserts a key has to stand before the one that rewords it.
  for (const auto& r : rows) {
    for (auto [lang, text] : {std::pair{std::string_view("ru"), r.ru}, std::pair{std::string_view("en"), r.en}}) {
      // The video device rewording relies on this: its Russian text is empty, so only the English
      // row gets an UPDATE and the Russian wording inserted earlier stands. Without the check that
      // row would be overwritten with an empty template.
      if (text.empty()) continue;
      // Both primary key columns are matched, so a statement changes one row at most. Without the
      // lang condition the Russian text would land in the English row as well.
      if (auto err = Run(db, fmt::format("UPDATE audit_templates SET template = {} WHERE audit_event_type = {} AND lang = {}",
                                         Lit(text), Lit(r.key), Lit(lang)));
          err) {
        // Migrate does not record a step that returns an error, so the next call of Migrate runs
        // this one again from its first row.
        return err;
      }
    }
  }
  return {};
}

// Wraps rows into a migration that adds them. The closure owns the rows, because the step runs
// after the caller's initializer list is gone. The id is what the tracking table stores: under a
// changed id the step would run again on databases that already had it, and Insert would then skip
// the rows it finds.
db::Migration Inserting(std::string id, std::vector<Row> rows) {
  return {std::move(id), [rows = std::move(rows)](db::Postgres& db) { return Insert(db, rows); }};
}
// The counterpart of Inserting for keys that already exist. Its step overwrites, so a rerun under
// a changed id would put this wording back over that of a later entry for the same key. An id that
// has been recorded somewhere therefore has to stay as it is.
db::Migration Updating(std::string id, std::vector<Row> rows) {
  return {std::move(id), [rows = std::move(rows)](db::Postgres& db) { return Update(db, rows); }};
}

// The first migration's templates written out in full: those whose wording departs from the
// common frame, and the frame's telling ones.
std::vector<Row> GivenRows() {
  // The numbered parameters mean different things from event to event. In audit.face.bulk.move the
  // target list is {param1} and the faces are {param3}; in audit.lpr.numbers.bulk.move the plates
  // are {param1} and the target list is {param3}. Changing a number in a text thus changes which
  // value appears there, and both languages have to agree. Some texts, such as
  // audit.face.update.success, set {param2} to {param9} side by side with no space, so any
  // separator has to come with the values.
  return {
      {"audit.user.login.success", "Пользователь {user} вошёл в систему с IP-адреса {ip}", "User {user} logged in from IP {ip}"},
      {"audit.user.login.failed", "Пользователь {user} не смог войти в систему с IP-адреса {ip}",
       "User {user} failed to log in from IP {ip}"},
      {"audit.domain.connect.success", "Пользовать {user} подключил домен {domain}", "User {user} connected domain {domain}"},
      {"audit.domain.connect.failed", "Пользователь {user} не смог подключить домен {domain}",
       "User {user} failed to connect domain {domain}"},
      {"audit.tunnel.device.connect.success", "Пользователь {user} подключил bridge", "User {user} connected bridge"},
      {"audit.tunnel.device.connect.failed", "Пользователь {user} не смог подключить bridge",
       "User {user} failed to connect bridge"},
      {"audit.otp.verify.failed", "Пользователь {user} не смог пройти проверку OTP-кода с IP-адреса {ip}",
       "User {user} failed OTP verification from IP {ip}"},
      {"audit.domain.quota.update.success",
       "Квота пользователя {user} для домена {domain} изменена с {param1} на {param2} с IP-адреса {ip}",
       "Quota of user {user} for domain {domain} changed from {param1} to {param2} from IP {ip}"},
      {"audit.domain.quota.update.failed",
       "Не удалось изменить квоту пользователя {user} для домена {domain} с {param1} на {param2} с IP-адреса {ip}",
       "Failed to change quota of user {user} for domain {domain} from {param1} to {param2} from IP {ip}"},
      {"audit.domain.fields.update.success",
       "Пользователь {user} поменял значение поля домена {domain} на {param1} с IP-адреса {ip}",
       "User {user} changed field value of domain {domain} to {param1} from IP {ip}"},
      {"audit.face.delete.success", "Пользователь {user} удалил лицо {param2} {param3} из списка {param1} с IP-адреса {ip}",
       "User {user} deleted face {param2} {param3} from list {param1} from IP {ip}"},
      {"audit.face.bulk.move.success",
       "Пользователь {user} переместил лица {param3} из списка {param2} в список {param1} с IP-адреса {ip}",
       "User {user} moved faces {param3} from list {param2} to list {param1} from IP {ip}"},
      {"audit.lpr.numbers.bulk.move.success",
       "Пользователь {user} переместил номера {param1} из списка {param2} в список {param3} с IP-адреса {ip}",
       "User {user} moved license plates {param1} from LPR list {param2} to LPR list {param3} from IP {ip}"},
      {"audit.face.update.success",
       "Пользователь {user} изменил параметры лица {param1}:{param2}{param3}{param4}{param5}{param6}{param7}{param8}{param9} с IP-адреса {ip}",
       "User {user} changed face {param1} parameters:{param2}{param3}{param4}{param5}{param6}{param7}{param8}{param9} from IP {ip}"},
      {"audit.site.create.success",
       "Пользователь {user} создал сайт {param1} в домене {domain} с параметрами: Адрес: {param2}; Контакты: {param3}; Описание: {param4} с IP-адреса {ip}",
       "User {user} created site {param1} in domain {domain} with parameters: Address: {param2}; Contacts: {param3}; Description: {param4} from IP {ip}"},
      {"audit.site.update.success",
       "Пользователь {user} изменил параметры сайта в домене {domain}:{param1}{param2}{param3}{param4}{param5} с IP-адреса {ip}",
       "User {user} changed parameters of site in domain {domain}:{param1}{param2}{param3}{param4}{param5} from IP {ip}"},
      {"audit.user.update.success", "Пользователь {user} изменил номер телефона пользователя {param1} с {param2} на {param3} с IP-адреса {ip}",
       "User {user} changed phone number of user {param1} from {param2} to {param3} from IP {ip}"},
      {"audit.policy.create.success",
       "Пользователь {user} создал политику пользователя {param1} на {param2} с ролью {param3} с IP-адреса {ip}",
       "User {user} created policy for user {param1} to {param2} with role {param3} from IP {ip}"},
      {"audit.domain.update.success", "Пользователь {user} поменял название домена {domain} на {param1} с IP-адреса {ip}",
       "User {user} changed domain name {domain} to {param1} from IP {ip}"},
      {"audit.domain.update.failed", "Пользователь {user} не смог поменять название домена {domain} на {param1} с IP-адреса {ip}",
       "User {user} failed to change domain name {domain} to {param1} from IP {ip}"},
      {"audit.role.change.success", "Пользователь {user} поменял роль группы {param1} на {param2} с IP-адреса {ip}",
       "User {user} changed role of group {param1} to {param2} from IP {ip}"},
      {"audit.role.change.failed", "Пользователь {user} не смог поменять роль группы {param1} на {param2} с IP-адреса {ip}",
       "User {user} failed to change role of group {param1} to {param2} from IP {ip}"},
      {"audit.lpr.numbers.bulk.delete.success", "Пользователь {user} удалил номера из списка {param1} с IP-адреса {ip}",
       "User {user} deleted license plates from LPR list {param1} from IP {ip}"},
      {"audit.lpr.numbers.bulk.delete.failed", "Пользователь {user} не смог удалить номера из списка {param1} с IP-адреса {ip}",
       "User {user} failed to delete license plates from LPR list {param1} from IP {ip}"},
      {"audit.lpr.list.number.add.success", "Пользователь {user} добавил номера {param2} в список {param1} с IP-адреса {ip}",
       "User {user} added license plates {param2} to LPR list {param1} from IP {ip}"},
      {"audit.lpr.list.number.add.failed", "Пользователь {user} не смог добавить номера {param2} в список {param1} с IP-адреса {ip}",
       "User {user} failed to add license plates {param2} to LPR list {param1} from IP {ip}"},
  };
}

// An action of the common frame: "User {user} <past> from IP {ip}" and "User {user} failed to
// <infinitive> from IP {ip}", and the same in Russian ("Пользователь {user} <прошедшее> с
// IP-адреса {ip}", "Пользователь {user} не смог <инфинитив> с IP-адреса {ip}").
struct Action {
  // The stem is the event type without its .success or .failed ending. The past forms make the
  // success sentence and the infinitives the failed one; an empty wording means that the frame
  // builds no row for that outcome. Only the English wording is tested for this, so the Russian
  // one has to be empty in the same places, or a sentence with a gap in it would be stored. The
  // views point at string literals, which last as long as the program.
  std::string_view stem, en_past, en_inf, ru_past, ru_inf;
};

// Each wording carries its own placeholders but leaves out the user and the IP address, which the
// frame adds around it. Six actions have no past wording and audit.otp.verify has no infinitive:
// GivenRows holds the sentence for each of those seven outcomes. A new action for databases that
// are already migrated needs a migration of its own, since the steps that read this table are not
// run again once recorded.
const Action kFramed[] = {
    {"audit.auth.change.password", "changed password", "change password", "сменил пароль", "сменить пароль"},
    {"audit.auth.confirm.email", "confirmed e-mail", "confirm e-mail", "подтвердил адрес электронной почты",
     "подтвердить адрес электронной почты"},
    {"audit.auth.confirm.recovery", "confirmed password recovery", "confirm password recovery",
     "подтвердил восстановление пароля", "подтвердить восстановление пароля"},
    {"audit.auth.password.recovery", "requested password recovery", "request password recovery",
     "запросил восстановление пароля", "запросить восстановление пароля"},
    {"audit.auth.signup", "signed up", "sign up", "зарегистрировался", "зарегистрироваться"},
    {"audit.domain.delete", "deleted domain {domain}", "delete domain {domain}", "удалил домен {domain}",
     "удалить домен {domain}"},
    {"audit.domain.fields.update", "changed field value of domain {domain} to {param1}",
     "change field value of domain {domain} to {param1}", "поменял значение поля домена {domain} на {param1}",
     "поменять значение поля домена {domain} на {param1}"},
    {"audit.domain.node.delete", "deleted domain node {param1}", "delete domain node {param1}",
     "удалил узел доменов {param1}", "удалить узел доменов {param1}"},
    {"audit.domain.node.update", "renamed domain node {param1} to {param2}", "rename domain node {param1} to {param2}",
     "переименовал узел доменов {param1} в {param2}", "переименовать узел доменов {param1} в {param2}"},
    {"audit.domain.nodes.move", "moved domain nodes {param1} to node {param2}",
     "move domain nodes {param1} to node {param2}", "переместил узлы доменов {param1} в узел {param2}",
     "переместить узлы доменов {param1} в узел {param2}"},
    {"audit.face.bulk.delete", "deleted faces {param2} from list {param1}", "delete faces {param2} from list {param1}",
     "удалил лица {param2} из списка {param1}", "удалить лица {param2} из списка {param1}"},
    {"audit.face.bulk.move", "moved faces {param3} from list {param2} to list {param1}",
     "move faces {param3} from list {param2} to list {param1}", "переместил лица {param3} из списка {param2} в список {param1}",
     "переместить лица {param3} из списка {param2} в список {param1}"},
    {"audit.face.bulk.upload", "uploaded faces {param2} to list {param1}", "upload faces {param2} to list {param1}",
     "загрузил лица {param2} в список {param1}", "загрузить лица {param2} в список {param1}"},
    {"audit.face.delete", "deleted face {param2} {param3} from list {param1}", "delete face {param2} {param3} from list {param1}",
     "удалил лицо {param2} {param3} из списка {param1}", "удалить лицо {param2} {param3} из списка {param1}"},
    {"audit.face.list.create", "created face list {param1}", "create face list {param1}", "создал список лиц {param1}",
     "создать список лиц {param1}"},
    {"audit.face.list.delete", "deleted face list {param1}", "delete face list {param1}", "удалил список лиц {param1}",
     "удалить список лиц {param1}"},
    {"audit.face.list.share.delete", "revoked sharing of face list {param1} with {param2}",
     "revoke sharing of face list {param1} with {param2}", "отменил общий доступ к списку лиц {param1} для {param2}",
     "отменить общий доступ к списку лиц {param1} для {param2}"},
    {"audit.face.list.share", "shared face list {param1} with {param2}", "share face list {param1} with {param2}",
     "предоставил доступ к списку лиц {param1} для {param2}", "предоставить доступ к списку лиц {param1} для {param2}"},
    {"audit.face.list.update", "renamed face list {param1} to {param2}", "rename face list {param1} to {param2}",
     "переименовал список лиц {param1} в {param2}", "переименовать список лиц {param1} в {param2}"},
    {"audit.face.update", "", "change face {param1} parameters:{param2}{param3}{param4}{param5}{param6}{param7}{param8}{param9}",
     "", "изменить параметры лица {param1}:{param2}{param3}{param4}{param5}{param6}{param7}{param8}{param9}"},
    {"audit.group.domain.node.create", "created domain node {param1}", "create domain node {param1}",
     "создал узел доменов {param1}", "создать узел доменов {param1}"},
    {"audit.group.user.node.create", "created user node {param1}", "create user node {param1}",
     "создал узел пользователей {param1}", "создать узел пользователей {param1}"},
    {"audit.lpr.list.create", "created LPR list {param1}", "create LPR list {param1}", "создал список номеров {param1}",
     "создать список номеров {param1}"},
    {"audit.lpr.list.delete", "deleted LPR list {param1}", "delete LPR list {param1}", "удалил список номеров {param1}",
     "удалить список номеров {param1}"},
    {"audit.lpr.list.number.add.from.excel", "added license plates {param2} from a spreadsheet to LPR list {param1}",
     "add license plates {param2} from a spreadsheet to LPR list {param1}",
     "добавил номера {param2} из таблицы в список {param1}", "добавить номера {param2} из таблицы в список {param1}"},
    {"audit.lpr.list.number.delete", "deleted license plate {param2} from LPR list {param1}",
     "delete license plate {param2} from LPR list {param1}", "удалил номер {param2} из списка {param1}",
     "удалить номер {param2} из списка {param1}"},
    {"audit.lpr.list.number.update", "changed license plate {param2} to {param3} in LPR list {param1}",
     "change license plate {param2} to {param3} in LPR list {param1}", "изменил номер {param2} на {param3} в списке {param1}",
     "изменить номер {param2} на {param3} в списке {param1}"},
    {"audit.lpr.list.share.delete", "revoked sharing of LPR list {param1} with {param2}",
     "revoke sharing of LPR list {param1} with {param2}", "отменил общий доступ к списку номеров {param1} для {param2}",
     "отменить общий доступ к списку номеров {param1} для {param2}"},
    {"audit.lpr.list.share", "shared LPR list {param1} with {param2}", "share LPR list {param1} with {param2}",
     "предоставил доступ к списку номеров {param1} для {param2}", "предоставить доступ к списку номеров {param1} для {param2}"},
    {"audit.lpr.list.update", "renamed LPR list {param1} to {param2}", "rename LPR list {param1} to {param2}",
     "переименовал список номеров {param1} в {param2}", "переименовать список номеров {param1} в {param2}"},
    {"audit.lpr.numbers.bulk.move", "", "move license plates {param1} from LPR list {param2} to LPR list {param3}", "",
     "переместить номера {param1} из списка {param2} в список {param3}"},
    {"audit.managed.domain.create", "created managed domain {domain}", "create managed domain {domain}",
     "создал управляемый домен {domain}", "создать управляемый домен {domain}"},
    {"audit.managed.domain.delete", "deleted managed domain {domain}", "delete managed domain {domain}",
     "удалил управляемый домен {domain}", "удалить управляемый домен {domain}"},
    {"audit.managed.domain.switch", "switched to managed domain {domain}", "switch to managed domain {domain}",
     "переключился на управляемый домен {domain}", "переключиться на управляемый домен {domain}"},
    {"audit.mmexportFile.bulk.delete", "deleted exported media files {param1}", "delete exported media files {param1}",
     "удалил экспортированные медиафайлы {param1}", "удалить экспортированные медиафайлы {param1}"},
    {"audit.otp.verify", "passed OTP verification", "", "прошёл проверку OTP-кода", ""},
    {"audit.policy.create", "", "create policy for user {param1} to {param2} with role {param3}", "",
     "создать политику пользователя {param1} на {param2} с ролью {param3}"},
    {"audit.policy.delete", "deleted policy of user {param1} to {param2} with role {param3}",
     "delete policy of user {param1} to {param2} with role {param3}",
     "удалил политику пользователя {param1} на {param2} с ролью {param3}",
     "удалить политику пользователя {param1} на {param2} с ролью {param3}"},
    {"audit.site.create", "",
     "create site {param1} in domain {domain} with parameters: Address: {param2}; Contacts: {param3}; Description: {param4}",
     "", "создать сайт {param1} в домене {domain} с параметрами: Адрес: {param2}; Контакты: {param3}; Описание: {param4}"},
    {"audit.site.delete", "deleted site {param1} in domain {domain}", "delete site {param1} in domain {domain}",
     "удалил сайт {param1} в домене {domain}", "удалить сайт {param1} в домене {domain}"},
    {"audit.site.update", "", "change parameters of site in domain {domain}:{param1}{param2}{param3}{param4}{param5}", "",
     "изменить параметры сайта в домене {domain}:{param1}{param2}{param3}{param4}{param5}"},
    {"audit.user.create", "created user {param1}", "create user {param1}", "создал пользователя {param1}",
     "создать пользователя {param1}"},
    {"audit.user.delete", "deleted user {param1}", "delete user {param1}", "удалил пользователя {param1}",
     "удалить пользователя {param1}"},
    {"audit.user.logout", "logged out", "log out", "вышел из системы", "выйти из системы"},
    {"audit.user.node.delete", "deleted user node {param1}", "delete user node {param1}", "удалил узел пользователей {param1}",
     "удалить узел пользователей {param1}"},
    {"audit.user.node.update", "renamed user node {param1} to {param2}", "rename user node {param1} to {param2}",
     "переименовал узел пользователей {param1} в {param2}", "переименовать узел пользователей {param1} в {param2}"},
    {"audit.user.nodes.move", "moved user nodes {param1} to node {param2}", "move user nodes {param1} to node {param2}",
     "переместил узлы пользователей {param1} в узел {param2}", "переместить узлы пользователей {param1} в узел {param2}"},
    {"audit.user.update", "", "change phone number of user {param1} from {param2} to {param3}", "",
     "изменить номер телефона пользователя {param1} с {param2} на {param3}"},
    {"audit.user.upload.avatar", "uploaded an avatar", "upload an avatar", "загрузил аватар", "загрузить аватар"},
    {"audit.webclient.start", "started the web client", "start the web client", "запустил веб-клиент",
     "запустить веб-клиент"},
    {"audit.webconfigurator.start", "started the web configurator", "start the web configurator",
     "запустил веб-конфигуратор", "запустить веб-конфигуратор"},
};

// The 118 event types of the first migration: those written out in full, then the rest of the
// frame's outcomes (an outcome written out in full, or with an empty wording, is not framed).
const std::vector<Row>& InitialRows() {
  // The list is built by the first call and kept. C++ initializes a local static once even when
  // several threads arrive together, so the callers share one finished list. Two migrations read
  // it, the first and the last, and a database that runs both in one go builds it once.
  static const std::vector<Row> kRows = [] {
    // The written-out rows have to be in the list before the loop starts, because the check for an
    // existing key searches this same list. Added afterwards, they would meet framed rows with the
    // same key, and Insert would keep the framed text, which comes first.
    std::vector<Row> rows = GivenRows();
    // The list is captured by reference, so each call sees it as it stands, framed rows included;
    // a stem entered twice in kFramed would still give each of its rows once. The search is
    // linear, but it runs 95 times over fewer than 118 rows, and only while the list is built.
    auto given = [&rows](const std::string& key) {
      // Whole keys are compared, not beginnings: audit.face.list.share.success and
      // audit.face.list.share.delete.success are two event types, and one must not hide the other.
      return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.key == key; });
    };
    // The sum works out as follows: 51 actions have 102 outcomes, 7 of them have an empty wording
    // and 3 more are already written out (the success of audit.domain.fields.update,
    // audit.face.bulk.move and audit.face.delete). That leaves 92 framed rows, which with the 26
    // from GivenRows make 118. Insert turns them into 236 table rows, one for each language.
    for (const auto& a : kFramed) {
      // The wording is tested first, so audit.face.update ends at its empty past form without a
      // search. audit.domain.fields.update has a past form but is found among the written-out
      // rows, so it gets only its failed row from the frame.
      if (!a.en_past.empty() && !given(std::string(a.stem) + ".success")) {
        // For the stem audit.domain.delete this adds the key audit.domain.delete.success with the
        // English text "User {user} deleted domain {domain} from IP {ip}". The placeholders are
        // stored as they are and are not filled in by this code.
        rows.push_back({std::string(a.stem) + ".success", "Пользователь {user} " + std::string(a.ru_past) + " с IP-адреса {ip}",
                        "User {user} " + std::string(a.en_past) + " from IP {ip}"});
      }
      // The two outcomes are decided separately, so an action can give both rows, one or none.
      // audit.otp.verify is the only action stopped here by an empty wording; its failed sentence
      // is written out in GivenRows. audit.domain.delete passes and gives "User {user} failed to
      // delete domain {domain} from IP {ip}".
      if (!a.en_inf.empty() && !given(std::string(a.stem) + ".failed")) {
        rows.push_back({std::string(a.stem) + ".failed",
                        "Пользователь {user} не смог " + std::string(a.ru_inf) + " с IP-адреса {ip}",
                        "User {user} failed to " + std::string(a.en_inf) + " from IP {ip}"});
      }
    }
    return rows;
  }();
  return kRows;
}

// The entries in the order they run. An entry whose id is already recorded is not run again, so
// editing its rows changes only databases that have yet to run it; new wording for the others
// takes a further Updating entry. Ids must differ from one another and from SCHEMA_INIT, because
// Migrate refuses the whole list otherwise, before it touches the database.
const std::vector<db::Migration>& Migrations() {
  // The history of one key shows how the entries build on each other. For
  // audit.role.change.success the first entry inserts "changed role of group", a later Updating
  // entry turns that into "changed role of users group", and the last entry offers the first text
  // again but leaves the reworded row alone, because the key exists. The list is static, so the
  // closures and the rows they own stay alive for every later call.
  static const std::vector<db::Migration> kList = {
      {"initial",
       [](db::Postgres& db) -> Error {
         // The ALTER names the table without IF EXISTS and would fail on a database that does not
         // have it, hence the probe. IF EXISTS on each column makes the statement harmless when
         // the step is repeated or a column was never there. The template rows themselves are
         // kept.
         if (sqltext::Probe(db, "audit_templates")) {
           if (auto err = Run(db,
                              "ALTER TABLE audit_templates DROP COLUMN IF EXISTS created_at, DROP COLUMN IF EXISTS "
                              "updated_at, DROP COLUMN IF EXISTS deleted_at");
               err) {
             // Leaves before the CREATE and the insert. Nothing is recorded for the step, so the
             // next run begins again with the probe.
             return err;
           }
         }
         // The primary key allows one text per event type and language. Insert's ON CONFLICT
         // depends on it, and it also makes both columns NOT NULL, which the NOT IN of kForLang
         // needs. The lang column takes codes of two characters, so a longer one such as "en-US"
         // would be refused. A table that already exists is left as it is.
         if (auto err = Run(db,
                            "CREATE TABLE IF NOT EXISTS audit_templates (audit_event_type text, lang varchar(2), "
                            "template text NOT NULL, PRIMARY KEY (audit_event_type, lang))");
             err) {
           // Migrate puts its own prefix in front, so the full message begins "run migrations:
           // create table: ". A failure of the ALTER or of the insert carries only Migrate's
           // prefix, which tells the cases apart.
           return Errorf("create table: {}", err);
         }
         // This also runs when the table was there before: event types it lacks are added, and
         // texts it holds are not replaced.
         return Insert(db, InitialRows());
       }},
      Inserting("add audit.lpr.list.number.add.from.file.task template",
                {{"audit.lpr.list.number.add.from.file.task.success",
                  "Пользователь {user} добавил {param1} автомобильных номеров из файла с IP-адреса {ip}",
                  "User {user} added {param1} LPR numbers from file from ip {ip}"},
                 {"audit.lpr.list.number.add.from.file.task.failed",
                  "Пользователь {user} не смог добавить {param1} автомобильных номеров из с IP-адреса {ip}",
                  "User {user} failed to add {param1} LPR numbers from file from ip {ip}"}}),
      Inserting("add audit.bulk.policy.delete template",
                {{"audit.bulk.policy.delete.success",
                  "Пользователь {user} удалил политики {param1} пользователя {param2} на {param3} с IP-адреса {ip}",
                  "User {user} deleted policies {param1} of user {param2} to {param3} from IP {ip}"},
                 {"audit.bulk.policy.delete.failed",
                  "Пользователь {user} не смог удалить политики {param1} пользователя {param2} на {param3} с IP-адреса {ip}",
                  "User {user} failed to delete policies {param1} of user {param2} to {param3} from IP {ip}"}}),
      Inserting("add audit.container.video.device template",
                {{"audit.container.video.device.update.task.success",
                  "Пользователь {user} изменил видеоустройство {param1} с IP-адреса {ip}",
                  "User {user} created video device {param1} from IP {ip}"},
                 {"audit.container.video.device.update.task.failed",
                  "Пользователь {user} не смог изменить видеоустройство {param1} с IP-адреса {ip}",
                  "User {user} failed to update video device {param1} from IP {ip}"},
                 {"audit.container.video.device.create.task.success",
                  "Пользователь {user} создал видеоустройство {param1} с IP-адреса {ip}",
                  "User {user} created video device {param1} from IP {ip}"},
                 {"audit.container.video.device.create.task.failed",
                  "Пользователь {user} не смог создать видеоустройство {param1} с IP-адреса {ip}",
                  "User {user} failed tocreated video device {param1} from IP {ip}"},
                 {"audit.container.video.device.delete.task.success",
                  "Пользователь {user} удалил видеоустройство {param1} с IP-адреса {ip}",
                  "User {user} deleted video device {param1} from IP {ip}"},
                 {"audit.container.video.device.delete.task.failed",
                  "Пользователь {user} не смог удалить видеоустройство {param1} с IP-адреса {ip}",
                  "User {user} failed to delete video device {param1} from IP {ip}"}}),
      Updating("update video.device.update template",
               {{"audit.container.video.device.update.task.success", "",
                 "User {user} updated video device {param1} from IP {ip}"}}),
      Updating("update role change template",
               {{"audit.role.change.success",
                 "Пользователь {user} поменял роль группы пользователей {param1} на {param2} с IP-адреса {ip}",
                 "User {user} changed role of users group {param1} to {param2} from IP {ip}"},
                {"audit.role.change.failed",
                 "Пользователь {user} не смог поменять роль группы пользователей {param1} на {param2} с IP-адреса {ip}",
                 "User {user} failed to change role of users group {param1} to {param2} from IP {ip}"}}),
      Inserting("add audit.user.group.add template",
                {{"audit.user.group.add.success",
                  "Пользователь {user} добавил пользователей {param1} в группу {param2} с IP-адреса {ip}",
                  "User {user} added users {param1} to group {param2} from IP {ip}"},
                 {"audit.user.group.add.failed",
                  "Пользователь {user} не смог добавить пользователей {param1} в группу {param2} с IP-адреса {ip}",
                  "User {user} failed to add users {param1} to group {param2} from IP {ip}"}}),
      Inserting("add audit.user.settings.update template",
                {{"audit.user.settings.update.success",
                  "Пользователь {user} изменил в настройках: двух факторной аутентификации на {param1}, часовой пояс на {param2}, локаль на {param3} с IP-адреса {ip}",
                  "User {user} changed user settings: 2fa to {param1}, timezone to {param2}, locale to {param3} from IP {ip}"},
                 {"audit.user.settings.update.failed",
                  "Пользователь {user} не смог изменить настройки пользователя с IP-адреса {ip}",
                  "User {user} failed to change user settings from IP {ip}"}}),
      Updating("update lpr bulk templates wording to counts",
               {{"audit.lpr.numbers.bulk.delete.failed",
                 "Пользователь {user} не смог выполнить удаление номеров из списка {param1}. Кол-во: {param2}. IP: {ip}",
                 "User {user} failed to delete license plates from LPR list {param1}. Count: {param2}. IP: {ip}"},
                {"audit.lpr.numbers.bulk.delete.success",
                 "Пользователь {user} выполнил удаление номеров из списка {param1}. Кол-во: {param2}. IP: {ip}",
                 "User {user} deleted license plates from LPR list {param1}. Count: {param2}. IP: {ip}"}}),
      Updating("update audit templates wording to singular license plate in LPR add events",
               {{"audit.lpr.list.number.add.failed",
                 "Пользователь {user} не смог добавить номер {param2} в список {param1}. IP: {ip}",
                 "User {user} failed to add license plate {param2} to LPR list {param1}. IP: {ip}"},
                {"audit.lpr.list.number.add.success", "Пользователь {user} добавил номер {param2} в список {param1}. IP: {ip}",
                 "User {user} added license plate {param2} to LPR list {param1}. IP: {ip}"}}),
      Updating("update lpr add.from.file.task templates to named count param",
               {{"audit.lpr.list.number.add.from.file.task.success",
                 "Пользователь {user} добавил автомобильные номера из файла. Кол-во: {param1}. IP: {ip}",
                 "User {user} added LPR numbers from file. Count: {param1}. IP: {ip}"},
                {"audit.lpr.list.number.add.from.file.task.failed",
                 "Пользователь {user} не смог добавить автомобильные номера из файла. Кол-во: {param1}. IP: {ip}",
                 "User {user} failed to add LPR numbers from file. Count: {param1}. IP: {ip}"}}),
      Inserting("add domain and global role create delete templates",
                {{"audit.domain.role.create.success", "Пользователь {user} создал роль домена {param1} с IP-адреса {ip}",
                  "User {user} created domain role {param1} from IP {ip}"},
                 {"audit.domain.role.create.failed", "Пользователь {user} не смог создать роль домена {param1} с IP-адреса {ip}",
                  "User {user} failed to create domain role {param1} from IP {ip}"},
                 {"audit.domain.role.delete.success", "Пользователь {user} удалил роль домена {param1} с IP-адреса {ip}",
                  "User {user} deleted domain role {param1} from IP {ip}"},
                 {"audit.domain.role.delete.failed", "Пользователь {user} не смог удалить роль домена {param1} с IP-адреса {ip}",
                  "User {user} failed to delete domain role {param1} from IP {ip}"},
                 {"audit.global.role.create.success", "Пользователь {user} создал глобальную роль {param1} с IP-адреса {ip}",
                  "User {user} created global role {param1} from IP {ip}"},
                 {"audit.global.role.create.failed", "Пользователь {user} не смог создать глобальную роль {param1} с IP-адреса {ip}",
                  "User {user} failed to create global role {param1} from IP {ip}"},
                 {"audit.global.role.delete.success", "Пользователь {user} удалил глобальную роль {param1} с IP-адреса {ip}",
                  "User {user} deleted global role {param1} from IP {ip}"},
                 {"audit.global.role.delete.failed", "Пользователь {user} не смог удалить глобальную роль {param1} с IP-адреса {ip}",
                  "User {user} failed to delete global role {param1} from IP {ip}"}}),
      Inserting("add audit.user.block and audit.user.unblock templates",
                {{"audit.user.block.success", "Пользователь {user} заблокировал пользователя {param1} с IP-адреса {ip}",
                  "User {user} blocked user {param1} from IP {ip}"},
                 {"audit.user.block.failed", "Пользователь {user} не смог заблокировать пользователя {param1} с IP-адреса {ip}",
                  "User {user} failed to block user {param1} from IP {ip}"},
                 {"audit.user.unblock.success", "Пользователь {user} разблокировал пользователя {param1} с IP-адреса {ip}",
                  "User {user} unblocked user {param1} from IP {ip}"},
                 {"audit.user.unblock.failed", "Пользователь {user} не смог разблокировать пользователя {param1} с IP-адреса {ip}",
                  "User {user} failed to unblock user {param1} from IP {ip}"}}),
      Inserting("add domain and global role update templates",
                {{"audit.domain.role.update.success", "Пользователь {user} изменил роль домена {param1} с IP-адреса {ip}",
                  "User {user} updated domain role {param1} from IP {ip}"},
                 {"audit.domain.role.update.failed", "Пользователь {user} не смог изменить роль домена {param1} с IP-адреса {ip}",
                  "User {user} failed to update domain role {param1} from IP {ip}"},
                 {"audit.global.role.update.success", "Пользователь {user} изменил глобальную роль {param1} с IP-адреса {ip}",
                  "User {user} updated global role {param1} from IP {ip}"},
                 {"audit.global.role.update.failed", "Пользователь {user} не смог изменить глобальную роль {param1} с IP-адреса {ip}",
                  "User {user} failed to update global role {param1} from IP {ip}"}}),
      Updating("update audit.domain.update templates",
               {{"audit.domain.update.failed",
                 "Пользователь {user} не смог поменять название домена {param2} на {param1} с IP-адреса {ip}",
                 "User {user} failed to change domain name {param2} to {param1} from IP {ip}"},
                {"audit.domain.update.success", "Пользователь {user} поменял название домена {param2} на {param1} с IP-адреса {ip}",
                 "User {user} changed domain name {param2} to {param1} from IP {ip}"}}),
      Inserting("update user user group templates",
                {{"audit.user.group.delete.success",
                  "Пользователь {user} удалил пользователя {param1} из группы {param2} с IP-адреса {ip}",
                  "User {user} deleted user {param1} from group {param2} from IP {ip}"},
                 {"audit.user.group.delete.failed",
                  "Пользователь {user} не смог удалить пользователя {param1} из группы {param2} с IP-адреса {ip}",
                  "User {user} failed to delete user {param1} from group {param2} from IP {ip}"}}),
      Updating("update audit.user.group.add templates",
               {{"audit.user.group.add.success",
                 "Пользователь {user} добавил пользователя {param1} в группу {param2} с IP-адреса {ip}",
                 "User {user} added user {param1} to group {param2} from IP {ip}"},
                {"audit.user.group.add.failed",
                 "Пользователь {user} не смог добавить пользователя {param1} в группу {param2} с IP-адреса {ip}",
                 "User {user} failed to add user {param1} to group {param2} from IP {ip}"}}),
      Inserting("add audit.face.list.bulk.delete templates",
                {{"audit.face.list.bulk.delete.success",
                  "Пользователь {user} удалил списки лиц в количестве {param1} ({param2}) с IP-адреса {ip}",
                  "User {user} deleted {param1} face lists ({param2}) from IP {ip}"},
                 {"audit.face.list.bulk.delete.failed",
                  "Пользователь {user} не смог удалить списки лиц в количестве {param1} ({param2}) с IP-адреса {ip}",
                  "User {user} failed to delete {param1} face lists ({param2}) from IP {ip}"}}),
      Inserting("add audit.user.bulk.delete templates",
                {{"audit.user.bulk.delete.success", "Пользователь {user} удалил пользователей {param1} с IP-адреса {ip}",
                  "User {user} deleted users {param1} from IP {ip}"},
                 {"audit.user.bulk.delete.failed", "Пользователь {user} не смог удалить пользователей {param1} с IP-адреса {ip}",
                  "User {user} failed to delete users {param1} from IP {ip}"}}),
      Inserting("add audit.domain status templates",
                {{"audit.domain.online", "Домен {param1} перешёл в состояние Online", "Domain {param1} transitioned to Online"},
                 {"audit.domain.offline", "Домен {param1} перешёл в состояние Offline", "Domain {param1} transitioned to Offline"}}),
      // Tables made by builds whose first migration held fewer event types get the rest; rows
      // that exist keep their texts.
      {"add the first migration's remaining event types",
       [](db::Postgres& db) { return Insert(db, InitialRows()); }},
  };
  return kList;
}

// $1 is the requested language and $2 the fallback. The first part takes every row of $1, the
// second the rows of $2 whose event type the first part lacks, so an event type comes out once. If
// $1 holds types A and B and $2 holds A, B and C, the result is A and B in $1 and C in $2. When
// both are the same language the second part is empty. NOT IN would drop every fallback row if the
// inner list held a NULL, which the primary key rules out.
const pg::Statement kForLang(
    "WITH specified_locale AS ( SELECT audit_templates.audit_event_type, audit_templates.template FROM "
    "audit_templates WHERE audit_templates.lang=$1 ), default_locale AS ( SELECT audit_templates.audit_event_type, "
    "audit_templates.template FROM audit_templates WHERE audit_templates.lang=$2 AND audit_templates.audit_event_type "
    "NOT IN (SELECT audit_event_type FROM specified_locale) ) SELECT * FROM specified_locale UNION SELECT * FROM "
    "default_locale");

}  // namespace

// The tracking table belongs to this list alone, so its ids cannot clash with those of another
// service. It is separate from audit_templates, which the first entry creates. Migrate holds one
// pooled connection for its lock while the steps use another, so the pool has to allow at least
// two. After a failure the steps already recorded are not repeated.
Error PostgresRepository::Migrate() { return db_->Migrate("audit_templates_migrations", Migrations()); }

// Returns one template for each event type known in the requested or the default language. A
// language without rows, such as "de" or an empty string, is not an error: it gives the default
// language's templates throughout. An empty table gives an empty map. The caller cannot tell from
// the result which texts came from the fallback.
Result<AuditTemplates> PostgresRepository::GetAuditTemplateForLang(const Context& ctx, std::string_view lang) {
  // The runner works on the shared pool under the caller's context, so it is made for each call
  // and nothing is kept between requests; a reworded template shows at the next read.
  pg::Runner r(*db_->GetConnection(), ctx);
  // The order of the arguments matters: the requested language is $1 and the default $2. Swapped,
  // the query would prefer the default language and use the requested one only to fill gaps.
  auto rows = r.Select<std::tuple<std::string, std::string>>(kForLang, std::string(lang), std::string(kDefaultLang));
  if (!rows) return Fail(rows.error());
  AuditTemplates out;
  // The strings are moved out of the result rows, which are not used again. The query has no ORDER
  // BY and needs none, as the rows go into a map by key. Because it returns an event type once, no
  // entry overwrites another.
  for (auto& [k, t] : *rows) out[std::move(k)] = std::move(t);
  return out;
}

// Passes the request on to the repository and adds only the context of a failure; the language is
// not checked at this level, since the query's fallback deals with unknown codes.
Result<AuditTemplates> Service::GetAuditTemplateForLang(const Context& ctx, std::string_view lang) const {
  auto out = repo_->GetAuditTemplateForLang(ctx, lang);
  // The repository returns the database error without a prefix of its own, so this is where the
  // message says what was being read. The original text follows the colon.
  if (!out) return Fail(Errorf("failed to fetch audit description template from the database: {}", out.error()));
  return out;
}

}  // namespace zc::data::dictionary::audit
