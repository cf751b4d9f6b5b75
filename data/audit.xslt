<?xml version="1.0" encoding="UTF-8"?>
<!-- The audit report stylesheet: turns an AuditReport into one self-contained HTML page (inline
     CSS, no scripts, no external resources) that shows everything the report holds, followed by
     the state of its signature. XSLT 1.0 as libxslt runs it; linear in the size of the report. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" xmlns:set="http://exslt.org/sets"
                exclude-result-prefixes="exsl set">
  <xsl:output method="html" encoding="UTF-8" indent="no" doctype-system="about:legacy-compat"/>

  <!-- Set by generate_report_html. -->
  <xsl:param name="report-name" select="''"/>
  <!-- 'signed', 'unsigned' (no signature file), or 'invalid' (a signature file that cannot be read) -->
  <xsl:param name="signature-state" select="'unsigned'"/>
  <xsl:param name="signature-md5" select="''"/>
  <xsl:param name="signature-key-sha256" select="''"/>
  <!-- 'incomplete' when the report XML breaks off before its end -->
  <xsl:param name="report-state" select="'complete'"/>

  <xsl:variable name="root" select="/*"/>
  <xsl:variable name="case-number"
                select="($root/CaseInfo/CaseNumber | $root/Operation/CaseNumber | $root/General/CaseNumber)[normalize-space()][1]"/>
  <xsl:variable name="method"
                select="($root/Operation/Method | $root/CaseInfo/Method | $root/General/Method | $root/Operation/Operation)[normalize-space()][1]"/>
  <xsl:variable name="title">
    <xsl:text>Audit report</xsl:text>
    <xsl:choose>
      <xsl:when test="$case-number">
        <xsl:text>: case </xsl:text><xsl:value-of select="normalize-space($case-number)"/>
      </xsl:when>
      <xsl:when test="$method">
        <xsl:text>: </xsl:text><xsl:value-of select="normalize-space($method)"/>
      </xsl:when>
      <xsl:when test="$report-name != ''">
        <xsl:text>: </xsl:text><xsl:value-of select="$report-name"/>
      </xsl:when>
    </xsl:choose>
  </xsl:variable>

  <xsl:template match="/">
    <html lang="en">
      <head>
        <title><xsl:value-of select="$title"/></title>
        <style>
body { font-family: "DejaVu Sans", Verdana, sans-serif; font-size: 10pt; color: #000; margin: 1.5em; }
h1 { font-size: 18pt; margin: 0 0 .4em 0; }
h2 { font-size: 14pt; margin: 1.2em 0 .3em 0; border-bottom: 1px solid #888; }
h3 { font-size: 12pt; margin: 1em 0 .3em 0; }
h4, h5, h6 { font-size: 10.5pt; margin: .8em 0 .3em 0; }
table { border-collapse: collapse; margin: .3em 0 .6em 0; }
th, td { border: 1px solid #999; padding: 2px 5px; text-align: left; vertical-align: top;
         overflow-wrap: anywhere; word-break: break-all; }
thead th { background: #e4e4e4; }
table.pairs th { background: #f2f2f2; font-weight: bold; }
table.records { width: 100%; }
p.warning { border: 2px solid #b00; padding: .4em; font-weight: bold; }
code { font-family: "DejaVu Sans Mono", monospace; }
@page { size: A4; margin: 15mm; }
@media print {
  body { margin: 0; font-size: 9pt; }
  thead { display: table-header-group; }
  tr { page-break-inside: avoid; break-inside: avoid; }
  h1, h2, h3, h4, h5, h6 { page-break-after: avoid; break-after: avoid; }
}
</style>
      </head>
      <body>
        <h1><xsl:value-of select="$title"/></h1>
        <xsl:if test="$report-state = 'incomplete'">
          <p class="warning">This report is incomplete: its XML file breaks off before the end.
            This page shows what the file holds.</p>
        </xsl:if>
        <xsl:call-template name="facts"/>
        <xsl:apply-templates select="$root/*" mode="section">
          <xsl:with-param name="level" select="2"/>
        </xsl:apply-templates>
        <xsl:call-template name="signature"/>
      </body>
    </html>
  </xsl:template>

  <!-- The header: what was done, on which unit, when and for how long. -->
  <xsl:template name="facts">
    <xsl:variable name="general" select="$root/General"/>
    <table class="pairs facts">
      <tbody>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Case number'"/>
          <xsl:with-param name="value" select="$case-number"/>
        </xsl:call-template>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Method'"/>
          <xsl:with-param name="value" select="$method"/>
        </xsl:call-template>
        <xsl:if test="$report-name != ''">
          <tr><th>Report</th><td><xsl:value-of select="$report-name"/></td></tr>
        </xsl:if>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Vendor'"/>
          <xsl:with-param name="value" select="$general/Vendor"/>
        </xsl:call-template>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Product'"/>
          <xsl:with-param name="value" select="$general/Product"/>
        </xsl:call-template>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Unit serial number'"/>
          <xsl:with-param name="value" select="$general/UnitSerial"/>
        </xsl:call-template>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Software version'"/>
          <xsl:with-param name="value" select="$general/SWVersion"/>
        </xsl:call-template>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Build date'"/>
          <xsl:with-param name="value" select="$general/BuildDate"/>
        </xsl:call-template>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Date'"/>
          <xsl:with-param name="value" select="$general/Date"/>
        </xsl:call-template>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Start (local time)'"/>
          <xsl:with-param name="value" select="$general/Time"/>
        </xsl:call-template>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Start (UTC)'"/>
          <xsl:with-param name="value" select="$general/UTC"/>
        </xsl:call-template>
        <xsl:call-template name="fact">
          <xsl:with-param name="label" select="'Duration'"/>
          <xsl:with-param name="value" select="$root/Operation/Duration"/>
        </xsl:call-template>
      </tbody>
    </table>
  </xsl:template>

  <xsl:template name="fact">
    <xsl:param name="label"/>
    <xsl:param name="value"/>
    <tr>
      <th><xsl:value-of select="$label"/></th>
      <td>
        <xsl:choose>
          <xsl:when test="$value"><xsl:value-of select="$value[1]"/></xsl:when>
          <xsl:otherwise><i>not recorded</i></xsl:otherwise>
        </xsl:choose>
      </td>
    </tr>
  </xsl:template>

  <xsl:template name="heading">
    <xsl:param name="level"/>
    <xsl:param name="text"/>
    <xsl:variable name="h">
      <xsl:choose>
        <xsl:when test="$level &gt; 6">6</xsl:when>
        <xsl:otherwise><xsl:value-of select="$level"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:element name="{concat('h', $h)}"><xsl:value-of select="$text"/></xsl:element>
  </xsl:template>

  <!-- Any section: its heading, its own attributes, then its content. -->
  <xsl:template match="*" mode="section">
    <xsl:param name="level"/>
    <div class="section">
      <xsl:call-template name="heading">
        <xsl:with-param name="level" select="$level"/>
        <xsl:with-param name="text" select="name()"/>
      </xsl:call-template>
      <xsl:call-template name="identity"/>
      <xsl:call-template name="content">
        <xsl:with-param name="level" select="$level + 1"/>
      </xsl:call-template>
    </div>
  </xsl:template>

  <!-- A destination: its identity above its table. -->
  <xsl:template match="SegmentInfo/Destination | FileInfo/Destination" mode="section">
    <xsl:param name="level"/>
    <div class="section">
      <xsl:call-template name="heading">
        <xsl:with-param name="level" select="$level"/>
        <xsl:with-param name="text">
          <xsl:text>Destination </xsl:text>
          <xsl:value-of select="count(preceding-sibling::Destination) + 1"/>
          <xsl:if test="normalize-space(@Path)">
            <xsl:text>: </xsl:text><xsl:value-of select="@Path"/>
          </xsl:if>
        </xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="identity"/>
      <xsl:call-template name="content">
        <xsl:with-param name="level" select="$level + 1"/>
      </xsl:call-template>
    </div>
  </xsl:template>

  <!-- A drive of the bad-sector section: bay, error type, count, completion, then its lists. -->
  <xsl:template match="ErrorInfo/Drive" mode="section">
    <xsl:param name="level"/>
    <div class="section">
      <xsl:call-template name="heading">
        <xsl:with-param name="level" select="$level"/>
        <xsl:with-param name="text">
          <xsl:text>Drive</xsl:text>
          <xsl:if test="normalize-space(@Bay)">
            <xsl:text> in bay </xsl:text><xsl:value-of select="@Bay"/>
          </xsl:if>
        </xsl:with-param>
      </xsl:call-template>
      <table class="pairs">
        <tbody>
          <tr><th>Bay</th><td><xsl:value-of select="@Bay"/></td></tr>
          <tr><th>Error type</th><td><xsl:value-of select="@ErrorType"/></td></tr>
          <tr><th>Bad sectors</th><td><xsl:value-of select="@NumBadSects"/></td></tr>
          <tr><th>Completed</th><td><xsl:value-of select="@Completed"/></td></tr>
          <xsl:for-each select="@*[not(name() = 'Bay' or name() = 'ErrorType' or name() = 'NumBadSects' or name() = 'Completed')]">
            <tr><th><xsl:value-of select="name()"/></th><td><xsl:value-of select="."/></td></tr>
          </xsl:for-each>
        </tbody>
      </table>
      <xsl:if test="BadSects">
        <p><b>Bad sectors</b></p>
        <ul class="sectors">
          <xsl:for-each select="BadSects">
            <li><xsl:value-of select="."/></li>
          </xsl:for-each>
        </ul>
      </xsl:if>
      <xsl:call-template name="content">
        <xsl:with-param name="level" select="$level + 1"/>
        <xsl:with-param name="children" select="*[not(self::BadSects and not(@*) and not(*))]"/>
      </xsl:call-template>
    </div>
  </xsl:template>

  <!-- Access errors: the names of the files that could not be read. -->
  <xsl:template match="AccessErrors" mode="section">
    <xsl:param name="level"/>
    <div class="section">
      <xsl:call-template name="heading">
        <xsl:with-param name="level" select="$level"/>
        <xsl:with-param name="text" select="name()"/>
      </xsl:call-template>
      <xsl:call-template name="identity"/>
      <xsl:choose>
        <xsl:when test="*">
          <ul class="names">
            <xsl:for-each select="*">
              <li>
                <xsl:choose>
                  <xsl:when test="@Name"><xsl:value-of select="@Name"/></xsl:when>
                  <xsl:otherwise><i><xsl:value-of select="name()"/> without a name</i></xsl:otherwise>
                </xsl:choose>
                <xsl:for-each select="@*[name() != 'Name']">
                  <xsl:text> (</xsl:text><xsl:value-of select="name()"/><xsl:text>: </xsl:text>
                  <xsl:value-of select="."/><xsl:text>)</xsl:text>
                </xsl:for-each>
                <xsl:if test="normalize-space(.)">
                  <xsl:text> </xsl:text><xsl:value-of select="."/>
                </xsl:if>
              </li>
            </xsl:for-each>
          </ul>
        </xsl:when>
        <xsl:otherwise><p><i>No access errors listed.</i></p></xsl:otherwise>
      </xsl:choose>
    </div>
  </xsl:template>

  <!-- The attributes of a section's own element, as a name/value table. -->
  <xsl:template name="identity">
    <xsl:if test="@*">
      <table class="pairs identity">
        <tbody>
          <xsl:for-each select="@*">
            <tr><th><xsl:value-of select="name()"/></th><td><xsl:value-of select="."/></td></tr>
          </xsl:for-each>
        </tbody>
      </table>
    </xsl:if>
  </xsl:template>

  <!-- The content of a section: its text, its name/value fields, its records as one table, then
       the nested sections, each in document order. -->
  <xsl:template name="content">
    <xsl:param name="level"/>
    <xsl:param name="children" select="*"/>
    <xsl:variable name="is-dst-parent" select="self::SegmentInfo or self::FileInfo"/>
    <xsl:variable name="is-bay-parent" select="self::ErrorInfo"/>
    <xsl:variable name="fields" select="$children[not(@*) and not(*)][not($is-dst-parent and self::Destination)][not($is-bay-parent and self::Drive)]"/>
    <xsl:variable name="records" select="$children[@* and not(*)][not($is-dst-parent and self::Destination)][not($is-bay-parent and self::Drive)]"/>
    <xsl:variable name="sections" select="$children[* or ($is-dst-parent and self::Destination) or ($is-bay-parent and self::Drive)]"/>
    <xsl:for-each select="text()[normalize-space()]">
      <p class="text"><xsl:value-of select="normalize-space(.)"/></p>
    </xsl:for-each>
    <xsl:if test="$fields">
      <table class="pairs fields">
        <thead><tr><th>Field</th><th>Value</th></tr></thead>
        <tbody>
          <xsl:for-each select="$fields">
            <tr><th><xsl:value-of select="name()"/></th><td><xsl:value-of select="."/></td></tr>
          </xsl:for-each>
        </tbody>
      </table>
    </xsl:if>
    <xsl:if test="$records">
      <xsl:call-template name="records">
        <xsl:with-param name="rows" select="$records"/>
      </xsl:call-template>
    </xsl:if>
    <xsl:apply-templates select="$sections" mode="section">
      <xsl:with-param name="level" select="$level"/>
    </xsl:apply-templates>
    <xsl:if test="not($children) and not(text()[normalize-space()]) and not(@*)">
      <p><i>Empty.</i></p>
    </xsl:if>
  </xsl:template>

  <!-- Records as rows: one column per attribute name, the union of the names in the section in
       order of first appearance. set:distinct keeps the first node of each name through a hash
       table, so this stays linear in the number of attributes. -->
  <xsl:template name="records">
    <xsl:param name="rows"/>
    <xsl:variable name="names">
      <xsl:for-each select="$rows/@*"><n><xsl:value-of select="name()"/></n></xsl:for-each>
    </xsl:variable>
    <xsl:variable name="cols" select="set:distinct(exsl:node-set($names)/n)"/>
    <xsl:variable name="first-name" select="name($rows[1])"/>
    <xsl:variable name="mixed" select="$rows[name() != $first-name]"/>
    <xsl:variable name="texts" select="$rows[normalize-space()]"/>
    <table class="records">
      <thead>
        <tr>
          <xsl:if test="$mixed"><th>Record</th></xsl:if>
          <xsl:for-each select="$cols"><th><xsl:value-of select="."/></th></xsl:for-each>
          <xsl:if test="$texts"><th>Text</th></xsl:if>
        </tr>
      </thead>
      <tbody>
        <xsl:for-each select="$rows">
          <xsl:variable name="row" select="."/>
          <tr>
            <xsl:if test="$mixed"><td><xsl:value-of select="name()"/></td></xsl:if>
            <xsl:for-each select="$cols">
              <td><xsl:value-of select="$row/@*[name() = current()]"/></td>
            </xsl:for-each>
            <xsl:if test="$texts"><td><xsl:value-of select="."/></td></xsl:if>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>

  <xsl:template name="signature">
    <div class="section signature">
      <h2>Signature</h2>
      <xsl:variable name="report-file">
        <xsl:choose>
          <xsl:when test="$report-name != ''"><xsl:value-of select="concat($report-name, '.xml')"/></xsl:when>
          <xsl:otherwise>REPORT.xml</xsl:otherwise>
        </xsl:choose>
      </xsl:variable>
      <xsl:choose>
        <xsl:when test="$signature-state = 'signed'">
          <table class="pairs">
            <tbody>
              <tr><th>MD5SUM</th><td><code><xsl:value-of select="$signature-md5"/></code></td></tr>
              <tr><th>Public key SHA-256</th><td><code><xsl:value-of select="$signature-key-sha256"/></code></td></tr>
            </tbody>
          </table>
          <p>To verify: <code>daxaudit verify <xsl:value-of select="$report-file"/> --pubkey unit.pem</code>
            with the unit's public key in unit.pem, whose fingerprint
            (<code>openssl pkey -pubin -in unit.pem -outform DER | sha256sum</code>) must be the one above.</p>
        </xsl:when>
        <xsl:when test="$signature-state = 'invalid'">
          <p class="warning">The signature file beside this report cannot be read: this report is not signed.</p>
        </xsl:when>
        <xsl:otherwise>
          <p>This report is not signed.</p>
        </xsl:otherwise>
      </xsl:choose>
    </div>
  </xsl:template>
</xsl:stylesheet>
