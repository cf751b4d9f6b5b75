// The PDF as an archival document: what cairo cannot write is added to its finished file with
// libqpdf, and the whole is written out again. The catalog gets the language, the outline
// shown on opening, the mark that the file is tagged, XMP metadata matching the document
// information (title, subject with the case, creator with its version, dates, PDF/A-2b
// identification) and an sRGB output intent whose ICC profile is built here from the sRGB
// standard's published parameters (no profile file needs to be installed on a unit).
#include "render_pdf.h"

// Only the shared-pointer interface of libqpdf is used.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <unistd.h>

#include <cmath>
#include <cstdio>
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
    p.append(4, '\0');       // preferred CMM
    put32(p, 0x02100000);    // version 2.1
    p += "mntrRGB XYZ ";     // display class, RGB data, XYZ connection space
    for (uint16_t v : {2027, 1, 1, 0, 0, 0})
        put16(p, v);         // creation date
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
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string xmp_packet(const doc_meta &m, const std::string &producer, const std::string &date) {
    std::string x =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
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
    x += "<dc:language><rdf:Bag><rdf:li>" + xml_escaped(m.lang) + "</rdf:li></rdf:Bag></dc:language>\n";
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

} // namespace

int finish_document(int raw_fd, int out_fd, const doc_meta &meta, std::string *why) {
    // libqpdf reports through exceptions; none leaves this function.
    try {
        if (lseek(raw_fd, 0, SEEK_SET) != 0) {
            *why = "cannot read back the drawn pages";
            return -1;
        }
        int in_fd = dup(raw_fd), w_fd = dup(out_fd);
        file_ptr in(in_fd >= 0 ? fdopen(in_fd, "rb") : nullptr);
        file_ptr out(w_fd >= 0 ? fdopen(w_fd, "wb") : nullptr);
        if (!in || !out) {
            if (!in && in_fd >= 0) close(in_fd);
            if (!out && w_fd >= 0) close(w_fd);
            *why = "cannot open the drawn pages";
            return -1;
        }
        QPDF q;
        q.setSuppressWarnings(true);
        q.processFile("drawn pages", in.get(), false);

        time_t now = time(nullptr);
        struct tm t;
        gmtime_r(&now, &t);
        char pdf_date[32], xmp_date[32];
        strftime(pdf_date, sizeof pdf_date, "D:%Y%m%d%H%M%SZ", &t);
        strftime(xmp_date, sizeof xmp_date, "%Y-%m-%dT%H:%M:%SZ", &t);

        QPDFObjectHandle trailer = q.getTrailer();
        QPDFObjectHandle info = trailer.getKey("/Info");
        if (!info.isDictionary()) {
            info = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
            trailer.replaceKey("/Info", info);
        }
        std::string producer = info.getKey("/Producer").isString()
                                   ? info.getKey("/Producer").getUTF8Value()
                                   : std::string("cairo");
        info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(meta.title));
        info.replaceKey("/Creator", QPDFObjectHandle::newUnicodeString(meta.generator));
        info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString(producer));
        if (!meta.subject.empty())
            info.replaceKey("/Subject", QPDFObjectHandle::newUnicodeString(meta.subject));
        info.replaceKey("/CreationDate", QPDFObjectHandle::newString(pdf_date));
        info.replaceKey("/ModDate", QPDFObjectHandle::newString(pdf_date));

        QPDFObjectHandle root = q.getRoot();
        root.replaceKey("/Lang", QPDFObjectHandle::newUnicodeString(meta.lang));
        root.replaceKey("/PageMode", QPDFObjectHandle::newName("/UseOutlines"));
        QPDFObjectHandle mark = QPDFObjectHandle::newDictionary();
        mark.replaceKey("/Marked", QPDFObjectHandle::newBool(true));
        root.replaceKey("/MarkInfo", mark);

        QPDFObjectHandle xmp = QPDFObjectHandle::newStream(&q, xmp_packet(meta, producer, xmp_date));
        xmp.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
        xmp.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
        root.replaceKey("/Metadata", xmp);

        QPDFObjectHandle icc = QPDFObjectHandle::newStream(&q, srgb_icc_profile());
        icc.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
        QPDFObjectHandle intent = QPDFObjectHandle::newDictionary();
        intent.replaceKey("/Type", QPDFObjectHandle::newName("/OutputIntent"));
        intent.replaceKey("/S", QPDFObjectHandle::newName("/GTS_PDFA1"));
        intent.replaceKey("/OutputConditionIdentifier",
                          QPDFObjectHandle::newString("sRGB IEC61966-2.1"));
        intent.replaceKey("/Info", QPDFObjectHandle::newString("sRGB IEC61966-2.1"));
        intent.replaceKey("/DestOutputProfile", icc);
        QPDFObjectHandle intents = QPDFObjectHandle::newArray();
        intents.appendItem(intent);
        root.replaceKey("/OutputIntents", intents);

        QPDFWriter w(q);
        w.setOutputFile("report PDF", out.get(), false);
        // The metadata stays readable as it is (an archive reads it without a PDF library).
        w.setStreamDataMode(qpdf_s_preserve);
        w.setObjectStreamMode(qpdf_o_preserve);
        w.write();
        if (fflush(out.get()) != 0 || ferror(out.get())) {
            *why = "cannot write the finished document";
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
