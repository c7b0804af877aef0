/*
 * Builds one item's display record and turns it into JSON. The message class yields the item kind,
 * which decides whether contact pictures are loaded, which one of the four field groups is filled
 * and where the title comes from. Header fields, bodies and attachments are gathered for every
 * kind. Only finding the archive and opening the item can fail; after that, missing properties
 * fall back to defaults.
 */
#include "pst/detail.h"

#include "pst/body.h"
#include "pst/extract.h"
#include "pst/message.h"

namespace corvane::pst {
namespace {

using ojson = nlohmann::ordered_json;

// A missing value becomes JSON null, which keeps it apart from an empty string.
ojson optional_text(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

ojson texts(const std::vector<std::string>& v) {
  // Starting from an array makes an empty list come out as [], since a default JSON value would
  // stay null.
  ojson a = ojson::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

}  // namespace

Result<PstItemDetail> build_pst_item_detail(PstState& state, std::string_view archive_id,
                                            std::uint32_t item_nid, const runtime::Clock& clock) {
  // The shared pointer is held to the end of the function, so the archive stays alive while the
  // item is read even if it is closed meanwhile.
  CV_ASSIGN_OR_RETURN(std::shared_ptr<const PstArchive> archive, find_open_archive(state, archive_id));
  CV_ASSIGN_OR_RETURN(PstItem item, open_pst_item(*archive, item_nid));
  PstItemDetail d;
  d.nid = item_nid;
  d.message_class = pst_message_class(item);
  d.item_kind = classify_pst_message_class(d.message_class, "mail");
  // Without the flags property the item counts as unread, as bit 0 is then 0.
  const std::int32_t flags = pst_item_int(item.properties, 0x0E07).value_or(0);
  d.is_read = (flags & 0x01) != 0;
  // Only the value 2 means flagged; a missing property compares unequal and gives false.
  d.is_flagged = pst_item_int(item.properties, 0x1090) == 2;
  // An item without a date shows the current time, so its date differs from call to call.
  d.date_utc = format_pst_time(pst_item_date(item).value_or(pst_time_now(clock)));
  const PstParty sender = read_pst_sender(item);
  d.from_name = sender.name;
  d.from_addr = sender.address;
  // Read once and used twice: for the To and Cc lines here and for the appointment's attendees
  // below.
  const std::vector<PstRecipient> recipients = read_pst_recipients(item);
  std::tie(d.to_addrs, d.cc_addrs) = build_pst_recipient_lists(item, recipients);
  PstBody body = read_pst_body(item);
  d.text_body = std::move(body.text);
  d.html_body = std::move(body.html);
  // Must follow the classification: picture data is requested for contacts only, and
  // convert_pst_contact takes it from this listing.
  PstAttachmentListing listing = collect_pst_attachments(item, d.item_kind == "contact");
  d.attachments = std::move(listing.summaries);
  d.inline_data_urls = std::move(listing.inline_images);
  // At most one field group is set. Each branch fills its group before copying the title out of
  // it, so title and fields agree.
  if (d.item_kind == "contact") {
    d.contact_fields = convert_pst_contact(item, listing.pictures);
    d.title = d.contact_fields->display_name;
  } else if (d.item_kind == "calendar") {
    d.event_fields = convert_pst_appointment(item, recipients, clock);
    d.title = d.event_fields->title;
  } else if (d.item_kind == "task") {
    d.task_fields = convert_pst_task(item);
    d.title = d.task_fields->title;
  } else if (d.item_kind == "note") {
    d.note_fields = convert_pst_sticky_note(item, clock);
    d.title = d.note_fields->title;
  } else {
    // The placeholder is tested after cleaning, so it also covers a subject that cleaning leaves
    // empty. The four kinds above take their title from their converter and get no placeholder
    // here.
    d.title = clean_pst_subject(pst_item_string(item, 0x0037).value_or(""));
    if (d.title.empty()) d.title = "(Kein Betreff)";
  }
  return d;
}

ojson pst_item_detail_to_json(const PstItemDetail& d) {
  ojson attachments = ojson::array();
  for (const PstAttachmentSummary& a : d.attachments) {
    // A braced list of pairs that each start with a string becomes a JSON object, here one per
    // attachment.
    attachments.push_back({{"index", a.index},
                           {"fileName", a.file_name},
                           {"mimeType", a.mime_type},
                           {"sizeBytes", a.size},
                           {"contentId", optional_text(a.content_id)},
                           {"isInline", a.is_inline},
                           {"isEmbeddedMessage", a.is_embedded_message}});
  }
  // Created as an object so that an item without inline images yields {} and not null.
  ojson inline_urls = ojson::object();
  for (const auto& [cid, url] : d.inline_data_urls) inline_urls[cid] = url;
  // These stay null unless their group is set. The result therefore has the same keys for every
  // kind, and a reader tells the kinds apart by itemKind or by the group that is not null.
  ojson contact = nullptr, event = nullptr, task = nullptr, note = nullptr;
  if (d.contact_fields) {
    const PstContactFields& c = *d.contact_fields;
    // Some keys differ from the field names: company is sent as organization, job_title as role
    // and web_page as website.
    contact = {{"displayName", c.display_name}, {"emails", texts(c.emails)},
               {"phones", texts(c.phones)},     {"organization", c.company},
               {"department", c.department},    {"role", c.job_title},
               {"addresses", texts(c.addresses)}, {"website", c.web_page},
               {"birthday", optional_text(c.birthday)}, {"categories", texts(c.categories)},
               {"notes", c.notes},              {"photoDataUrl", optional_text(c.photo_data_url)}};
  }
  if (d.event_fields) {
    const PstAppointmentFields& e = *d.event_fields;
    event = {{"title", e.title},        {"startUtc", e.start_utc},
             {"endUtc", e.end_utc},     {"allDay", e.all_day},
             {"location", e.location},  {"description", e.description},
             {"rrule", optional_text(e.rrule)}, {"attendees", texts(e.attendees)},
             {"categories", texts(e.categories)}};
  }
  if (d.task_fields) {
    const PstTaskFields& t = *d.task_fields;
    task = {{"title", t.title},       {"notes", t.notes},
            {"dueDate", optional_text(t.due_date)}, {"priority", t.priority},
            {"completed", t.completed}, {"categories", texts(t.categories)}};
  }
  if (d.note_fields) {
    const PstNoteFields& n = *d.note_fields;
    note = {{"title", n.title}, {"body", n.body}, {"category", n.category}, {"updatedAtUtc", n.updated_utc}};
  }
  // The ordered JSON type keeps the keys in the order written here. The local values are moved in,
  // so they must not be used afterwards.
  return ojson{{"nid", d.nid},
               {"itemKind", d.item_kind},
               {"messageClass", d.message_class},
               {"title", d.title},
               {"fromName", d.from_name},
               {"fromAddr", d.from_addr},
               {"toAddrs", d.to_addrs},
               {"ccAddrs", d.cc_addrs},
               {"dateUtc", d.date_utc},
               {"isRead", d.is_read},
               {"isFlagged", d.is_flagged},
               {"htmlBody", d.html_body},
               {"textBody", d.text_body},
               {"attachments", std::move(attachments)},
               {"inlineDataUrls", std::move(inline_urls)},
               {"contactFields", std::move(contact)},
               {"eventFields", std::move(event)},
               {"taskFields", std::move(task)},
               {"noteFields", std::move(note)}};
}

}  // namespace corvane::pst
