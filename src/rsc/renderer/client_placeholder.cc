/*
 * Holds two independent helpers for answering a client component: one turns the optional props
 * text into a map, the other builds the placeholder markup around an id and a payload.
 */
#include "rsc/renderer/client_placeholder.h"

#include <fmt/format.h>

#include "util/html_escape.h"
#include "util/json.h"

namespace kelp::rsc {

std::optional<wire::PropsMap> client_reference_props(const std::optional<std::string>& props) {
  // Blank text is not JSON either.
  if (!props) return std::nullopt;
  auto parsed = json::parse(*props);
  // Valid JSON is not enough: "[1]" and "null" give nothing, while "{}" gives an empty map, which
  // callers can tell apart from nullopt.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

std::string client_reference_placeholder(std::string_view component_id, std::string_view payload) {
  // Both values are escaped before formatting, because fmt inserts them unchanged. The id lands in
  // two attributes and the heading, the payload in one attribute and a paragraph.
  const std::string id = html_escape(component_id);
  const std::string data = html_escape(payload);
  // The spaces that begin the literals are part of the output.
  return fmt::format(
      "<div data-rsc-client-reference=\"{0}\" data-rsc-payload=\"{1}\" data-component-id=\"{0}\">\n"
      "                <div style=\"padding: 1rem; border: 2px dashed #3b82f6; background-color: #eff6ff; "
      "color: #1e40af; border-radius: 0.5rem;\">\n"
      "                    <h4 style=\"margin: 0 0 0.5rem 0; font-weight: 600;\">Client Component: {0}</h4>\n"
      "                    <p style=\"margin: 0; font-size: 0.875rem;\">This component should be hydrated on the "
      "client side.</p>\n"
      "                    <p style=\"margin: 0.25rem 0 0 0; font-size: 0.75rem; opacity: 0.7;\">RSC Payload: "
      "{1}</p>\n"
      "                </div>\n"
      "            </div>",
      id, data);
}

}  // namespace kelp::rsc
