// The PDF as an archival document: what cairo cannot write is added to its finished file as
// an incremental update (libqpdf reads the drawn file's catalog and information; the new
// revision of those and the new objects are appended). The catalog gets the language, the outline
// shown on opening, the mark that the file is tagged, XMP metadata matching the document
// information (title, subject with the case, creator with its version, dates, PDF/A-2b
// identification) and an sRGB output intent whose ICC profile is built here from the sRGB
// standard's published parameters (no profile file needs to be installed on a unit).
#include "render_pdf.h"

#include "dax_io.h"

// Only the shared-pointer interface of libqpdf is used.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

namespace pdf {

namespace {

void put32(std::string &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<char>((v >> s) & 0xFF));
}

void put16(std::string &b, uint16_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
}

void put_s15f16(std::string &b, double v) {
    put32(b, static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536.0))));
}

void pad4(std::string &b) {
    while (b.size() % 4)
        b.push_back('\0');
}

std::string xyz_tag(double x, double y, double z) {
    std::string t = "XYZ ";
    put32(t, 0);
    put_s15f16(t, x);
    put_s15f16(t, y);
    put_s15f16(t, z);
    return t;
}

} // namespace

// An ICC version 2 display profile for sRGB (IEC 61966-2-1): D50 white, the primaries adapted
// to D50 with the Bradford transform, and the sRGB tone curve sampled at 1024 points.
std::string srgb_icc_profile() {
    struct tag {
        const char *sig;
        std::string data;
    };
    std::string desc = "desc";
    put32(desc, 0);
    static constexpr char NAME[] = "sRGB IEC61966-2.1";
    put32(desc, sizeof NAME);
    desc.append(NAME, sizeof NAME);
    desc.append(4 + 4 + 2 + 1 + 67, '\0'); // no Unicode or ScriptCode description
    std::string cprt = "text";
    put32(cprt, 0);
    static constexpr char COPYRIGHT[] = "No copyright, use freely";
    cprt.append(COPYRIGHT, sizeof COPYRIGHT);
    std::string curve = "curv";
    put32(curve, 0);
    constexpr int POINTS = 1024;
    put32(curve, POINTS);
    for (int i = 0; i < POINTS; i++) {
        double v = static_cast<double>(i) / (POINTS - 1);
        double lin = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        put16(curve, static_cast<uint16_t>(std::lround(lin * 65535.0)));
    }
    const tag tags[] = {
        {"desc", desc},
        {"cprt", cprt},
        {"wtpt", xyz_tag(0.9642, 1.0, 0.8249)},
        {"rXYZ", xyz_tag(0.4360747, 0.2225045, 0.0139322)},
        {"gXYZ", xyz_tag(0.3850649, 0.7168786, 0.0971045)},
        {"bXYZ", xyz_tag(0.1430804, 0.0606169, 0.7141733)},
        {"rTRC", curve},
        {"gTRC", curve},
        {"bTRC", curve},
    };
    constexpr size_t NTAGS = std::size(tags);
    std::string table, data;
    size_t base = 128 + 4 + 12 * NTAGS;
    size_t curve_at = 0;
    for (const tag &t : tags) {
        bool shared = t.sig[1] == 'T' && curve_at; // the three tone curves share one copy
        size_t at = shared ? curve_at : base + data.size();
        if (!shared) {
            if (t.sig[1] == 'T') curve_at = at;
            data += t.data;
            pad4(data);
        }
        table.append(t.sig, 4);
        put32(table, static_cast<uint32_t>(at));
        put32(table, static_cast<uint32_t>(t.data.size()));
    }
    std::string p;
    put32(p, static_cast<uint32_t>(base + data.size()));
    p.append(4, '\0');    // preferred CMM
    put32(p, 0x02100000); // version 2.1
    p += "mntrRGB XYZ ";  // display class, RGB data, XYZ connection space
    for (uint16_t v : {2027, 1, 1, 0, 0, 0})
        put16(p, v); // creation date
    p += "acsp";
    p.append(4 + 4 + 4 + 4 + 8, '\0'); // platform, flags, manufacturer, model, attributes
    put32(p, 0);                       // perceptual intent
    put_s15f16(p, 0.9642);             // D50
    put_s15f16(p, 1.0);
    put_s15f16(p, 0.8249);
    p.append(4 + 16 + 28, '\0'); // creator, profile ID, reserved
    put32(p, static_cast<uint32_t>(NTAGS));
    return p + table + data;
}

namespace {

std::string xml_escaped(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // XML carries no C0 control characters but tab, newline and carriage return.
            out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
        }
    }
    return out;
}

std::string xmp_packet(const doc_meta &m, const std::string &producer, const std::string &date) {
    std::string x = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                    "<rdf:Description rdf:about=\"\"\n"
                    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
                    " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
                    " xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\"\n"
                    " xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n";
    x += "<dc:format>application/pdf</dc:format>\n";
    x += "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xml_escaped(m.title) +
         "</rdf:li></rdf:Alt></dc:title>\n";
    if (!m.subject.empty())
        x += "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xml_escaped(m.subject) +
             "</rdf:li></rdf:Alt></dc:description>\n";
    x += "<dc:identifier>" + xml_escaped(m.name) + "</dc:identifier>\n";
    x += "<dc:language><rdf:Bag><rdf:li>" + xml_escaped(m.lang) +
         "</rdf:li></rdf:Bag></dc:language>\n";
    x += "<xmp:CreatorTool>" + xml_escaped(m.generator) + "</xmp:CreatorTool>\n";
    x += "<xmp:CreateDate>" + date + "</xmp:CreateDate>\n";
    x += "<xmp:ModifyDate>" + date + "</xmp:ModifyDate>\n";
    x += "<xmp:MetadataDate>" + date + "</xmp:MetadataDate>\n";
    x += "<pdf:Producer>" + xml_escaped(producer) + "</pdf:Producer>\n";
    x += "<pdfaid:part>2</pdfaid:part>\n<pdfaid:conformance>B</pdfaid:conformance>\n";
    x += "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n";
    // Room for an editor to rewrite the packet in place, as XMP asks.
    for (int i = 0; i < 20; i++)
        x += std::string(99, ' ') + "\n";
    return x + "<?xpacket end=\"w\"?>";
}

using file_ptr = std::unique_ptr<FILE, c_free<fclose>>;

// The offset the file's last "startxref" names, read from its tail; -1 when there is none.
long long last_xref(int fd, off_t end) {
    char tail[1024];
    off_t from = end > static_cast<off_t>(sizeof tail) ? end - static_cast<off_t>(sizeof tail) : 0;
    ssize_t n = pread(fd, tail, static_cast<size_t>(end - from), from);
    if (n <= 0) return -1;
    std::string t(tail, static_cast<size_t>(n));
    size_t at = t.rfind("startxref");
    if (at == std::string::npos) return -1;
    at += 9;
    while (at < t.size() && (t[at] == '\r' || t[at] == '\n' || t[at] == ' '))
        at++;
    long long v = -1;
    for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; at++)
        v = (v < 0 ? 0 : v * 10) + (t[at] - '0');
    return v;
}

std::string stream_object(int num, const std::string &dict, const std::string &data) {
    return std::to_string(num) + " 0 obj\n<< " + dict + " /Length " + std::to_string(data.size()) +
           " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

} // namespace

int finish_document(int fd, const doc_meta &meta, const std::vector<int> &link_pages,
                    std::string *why) {
    // libqpdf reports through exceptions; none leaves this function.
    try {
        off_t end = lseek(fd, 0, SEEK_END);
        long long prev = end > 0 ? last_xref(fd, end) : -1;
        if (prev < 0) {
            *why = "the drawn pages have no cross-reference table";
            return -1;
        }
        int in_fd = dup(fd);
        file_ptr in(in_fd >= 0 ? fdopen(in_fd, "rb") : nullptr);
        if (!in) {
            if (in_fd >= 0) close(in_fd);
            *why = "cannot read back the drawn pages";
            return -1;
        }
        // libqpdf reads the cross-reference table and the few objects asked for; the pages
        // themselves are never loaded.
        QPDF q;
        q.setSuppressWarnings(true);
        q.processFile("drawn pages", in.get(), false);
        QPDFObjectHandle trailer = q.getTrailer();
        QPDFObjectHandle root = trailer.getKey("/Root");
        QPDFObjectHandle info = trailer.getKey("/Info");
        if (!root.isIndirect() || !root.isDictionary() || !trailer.getKey("/Size").isInteger()) {
            *why = "the drawn pages have no catalog";
            return -1;
        }
        int size = trailer.getKey("/Size").getIntValueAsInt();

        time_t now = time(nullptr);
        struct tm t;
        gmtime_r(&now, &t);
        char pdf_date[32], xmp_date[32];
        strftime(pdf_date, sizeof pdf_date, "D:%Y%m%d%H%M%SZ", &t);
        strftime(xmp_date, sizeof xmp_date, "%Y-%m-%dT%H:%M:%SZ", &t);

        std::string producer = info.isDictionary() && info.getKey("/Producer").isString()
                                   ? info.getKey("/Producer").getUTF8Value()
                                   : std::string("cairo");
        QPDFObjectHandle new_info =
            info.isDictionary() ? info.shallowCopy() : QPDFObjectHandle::newDictionary();
        new_info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(meta.title));
        new_info.replaceKey("/Creator", QPDFObjectHandle::newUnicodeString(meta.generator));
        new_info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString(producer));
        if (!meta.subject.empty())
            new_info.replaceKey("/Subject", QPDFObjectHandle::newUnicodeString(meta.subject));
        new_info.replaceKey("/CreationDate", QPDFObjectHandle::newString(pdf_date));
        new_info.replaceKey("/ModDate", QPDFObjectHandle::newString(pdf_date));

        QPDFObjectHandle catalog = root.shallowCopy();
        catalog.replaceKey("/Lang", QPDFObjectHandle::newUnicodeString(meta.lang));
        catalog.replaceKey("/PageMode", QPDFObjectHandle::newName("/UseOutlines"));
        QPDFObjectHandle mark = QPDFObjectHandle::newDictionary();
        mark.replaceKey("/Marked", QPDFObjectHandle::newBool(true));
        catalog.replaceKey("/MarkInfo", mark);
        catalog.removeKey("/Metadata");
        catalog.removeKey("/OutputIntents");

        // New objects after the drawn ones: the metadata, the profile, and the information
        // dictionary where cairo wrote none.
        int xmp_num = size, icc_num = size + 1;
        int info_num = info.isIndirect() ? info.getObjectID() : size + 2;
        int info_gen = info.isIndirect() ? info.getGeneration() : 0;
        int new_size = info.isIndirect() ? size + 2 : size + 3;
        std::string cat_text = catalog.unparse();
        size_t close_at = cat_text.rfind(">>");
        if (close_at == std::string::npos) {
            *why = "the catalog cannot be rewritten";
            return -1;
        }
        cat_text.insert(close_at, "/Metadata " + std::to_string(xmp_num) +
                                      " 0 R /OutputIntents [ << /Type /OutputIntent /S "
                                      "/GTS_PDFA1 /OutputConditionIdentifier (sRGB "
                                      "IEC61966-2.1) /Info (sRGB IEC61966-2.1) "
                                      "/DestOutputProfile " +
                                      std::to_string(icc_num) + " 0 R >> ] ");

        // The revision is appended: an incremental update, as PDF allows, so that finishing a
        // document of any size costs what its new objects cost.
        struct entry {
            int num, gen;
            long long offset;
        };
        std::vector<entry> entries;
        std::string update = "\n";
        auto add = [&](int num, int gen, const std::string &body) {
            entries.push_back(
                {num, gen, static_cast<long long>(end) + static_cast<long long>(update.size())});
            update += body;
        };
        add(root.getObjectID(), root.getGeneration(),
            std::to_string(root.getObjectID()) + " " + std::to_string(root.getGeneration()) +
                " obj\n" + cat_text + "\nendobj\n");
        add(info_num, info_gen,
            std::to_string(info_num) + " " + std::to_string(info_gen) + " obj\n" +
                new_info.unparse() + "\nendobj\n");
        // Cairo's link annotations carry no flags; an archive wants them printable (/F 4).
        // The pages are found through the page tree's kids without loading the others.
        QPDFObjectHandle kids = root.getKey("/Pages").getKey("/Kids");
        for (int p : link_pages) {
            if (!kids.isArray() || p < 1 || p > kids.getArrayNItems()) continue;
            QPDFObjectHandle annots = kids.getArrayItem(p - 1).getKey("/Annots");
            for (int k = 0; annots.isArray() && k < annots.getArrayNItems(); k++) {
                QPDFObjectHandle a = annots.getArrayItem(k);
                if (!a.isIndirect() || !a.isDictionary()) continue;
                QPDFObjectHandle flagged = a.shallowCopy();
                flagged.replaceKey("/F", QPDFObjectHandle::newInteger(4));
                add(a.getObjectID(), a.getGeneration(),
                    std::to_string(a.getObjectID()) + " " + std::to_string(a.getGeneration()) +
                        " obj\n" + flagged.unparse() + "\nendobj\n");
            }
        }
        add(xmp_num, 0,
            stream_object(xmp_num, "/Type /Metadata /Subtype /XML",
                          xmp_packet(meta, producer, xmp_date)));
        add(icc_num, 0, stream_object(icc_num, "/N 3", srgb_icc_profile()));
        long long xref_at = static_cast<long long>(end) + static_cast<long long>(update.size());
        update += "xref\n";
        for (const entry &e : entries) {
            char line[64];
            snprintf(line, sizeof line, "%d 1\n%010lld %05d n \n", e.num, e.offset, e.gen);
            update += line;
        }
        // A file identifier, which cairo does not write: a digest of what names this document.
        std::string seed = meta.name + '\n' + meta.title + '\n' + meta.md5 + '\n' + pdf_date +
                           '\n' + std::to_string(end);
        gchar *id = g_compute_checksum_for_string(G_CHECKSUM_MD5, seed.c_str(),
                                                  static_cast<gssize>(seed.size()));
        std::string hex = id ? id : "00000000000000000000000000000000";
        g_free(id);
        update += "trailer\n<< /Size " + std::to_string(new_size) + " /Root " +
                  std::to_string(root.getObjectID()) + " " + std::to_string(root.getGeneration()) +
                  " R /Info " + std::to_string(info_num) + " " + std::to_string(info_gen) +
                  " R /Prev " + std::to_string(prev) + " /ID [<" + hex + "> <" + hex +
                  ">] >>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
        in.reset();
        if (lseek(fd, 0, SEEK_END) != end || dax_write_all(fd, update.data(), update.size()) != 0) {
            *why = std::string("cannot append the document's metadata: ") + strerror(errno);
            return -1;
        }
        return 0;
    } catch (const std::exception &e) {
        *why = e.what();
    } catch (...) {
        *why = "unknown failure";
    }
    return -1;
}

} // namespace pdf
