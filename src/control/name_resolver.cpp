/*
 * Picks one project or service out of parsed JSON by the name the user gave, or builds the text
 * that refuses the request. Both resolvers work the same way: they gather pointers to the usable
 * entries, run them through a list of rules ordered from strict to loose, and accept exactly one
 * match. The object that resolve_project returns is what resolve_service takes. Results are
 * pointers into the caller's JSON, so they dangle once that value is destroyed.
 */
#include "control/name_resolver.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string_view>
#include <vector>

namespace keldora::control {
namespace {

// The size check comes first because std::equal reads as many bytes of b as a holds. The casts
// matter too: std::tolower is undefined for a negative char other than EOF.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The entries the first of `rules` that matches anything matches.
std::vector<const Json*> first_matches(const std::vector<const Json*>& entries,
                                       const std::vector<std::function<bool(const Json&)>>& rules) {
  std::vector<const Json*> found;
  // A looser rule runs only when the stricter ones found nothing. If "db" is the id of one service
  // and the display name of another, the id rule finds the first and the second is never
  // considered.
  for (const auto& rule : rules) {
    for (const Json* entry : entries) {
      if (rule(*entry)) found.push_back(entry);
    }
    if (!found.empty()) break;
  }
  return found;
}

std::string project_list(const std::vector<const Json*>& projects) {
  std::string text;
  for (const Json* p : projects) {
    text += "\n  " + text_at(*p, "id");
    if (const std::string name = text_at(*p, "name"); name != text_at(*p, "id")) {
      text += "  (" + name + ")";
    }
  }
  return text;
}

std::string service_list(const std::vector<const Json*>& services) {
  std::string text;
  // Each id brings its own leading space, so the text follows the caller's colon directly, as in
  // ": api db" or ": none".
  for (const Json* s : services) text += " " + text_at(*s, "id");
  return text.empty() ? " none" : text;
}

}  // namespace

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  // A missing key and a value that is not a string both read as empty.
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::expected<const Json*, std::string> resolve_project(const Json& project_options,
                                                        const std::optional<std::string>& wanted,
                                                        const std::string& where) {
  std::vector<const Json*> projects;
  if (project_options.is_array()) {
    for (const auto& option : project_options) {
      if (const auto p = option.find("project"); p != option.end() && p->is_object()) {
        projects.push_back(&*p);
      }
    }
  }
  if (!wanted) {
    if (projects.size() == 1) return projects.front();
    if (projects.empty()) return std::unexpected("there are no projects in " + where);
    return std::unexpected("there are several projects in " + where +
                           "; name one:" + project_list(projects));
  }
  const std::string& name = *wanted;
  // Ids are compared exactly, never ignoring case: "docs" does not reach a project by its id
  // "Docs".
  const auto named = first_matches(
      projects, {[&](const Json& p) { return text_at(p, "id") == name; },
                 [&](const Json& p) { return text_at(p, "name") == name; },
                 [&](const Json& p) { return same_ignoring_case(text_at(p, "name"), name); }});
  if (named.size() == 1) return named.front();
  if (named.empty()) {
    return std::unexpected(
        "no project \"" + name + "\" in " + where +
        (projects.empty() ? std::string() : "; projects:" + project_list(projects)));
  }
  return std::unexpected("several projects are named \"" + name +
                         "\"; name one by id:" + project_list(named));
}

std::expected<const Json*, std::string> resolve_service(const Json& project,
                                                        const std::string& wanted) {
  std::vector<const Json*> services;
  if (const auto list = project.find("services"); list != project.end() && list->is_array()) {
    for (const auto& s : *list) {
      if (s.is_object()) services.push_back(&s);
    }
  }
  const auto named = first_matches(
      services, {[&](const Json& s) { return text_at(s, "id") == wanted; },
                 [&](const Json& s) {
                   // Name and display name share one rule, so one service matching by name and
                   // another by display name tie and are refused. The || keeps a service that
                   // matches by both from counting twice.
                   return text_at(s, "name") == wanted || text_at(s, "displayName") == wanted;
                 },
                 [&](const Json& s) {
                   return same_ignoring_case(text_at(s, "name"), wanted) ||
                          same_ignoring_case(text_at(s, "displayName"), wanted);
                 }});
  if (named.size() == 1) return named.front();
  if (named.empty()) {
    return std::unexpected("no service \"" + wanted + "\" in project " + text_at(project, "id") +
                           "; its services:" + service_list(services));
  }
  return std::unexpected("several services of project " + text_at(project, "id") + " are named \"" +
                         wanted + "\"; name one by id:" + service_list(named));
}

}  // namespace keldora::control
