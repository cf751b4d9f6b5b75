<?xml version="1.0" encoding="UTF-8"?>
<!-- The audit report stylesheet: turns an AuditReport into one self-contained HTML page (inline
     CSS, no scripts, no external resources) for an examiner and a court: a summary of the facts
     asked first, a table of contents, every section of the report in report order with labels in
     words and sizes in units, then the signature and how to check it. Every value of the report
     appears whole. XSLT 1.0 with EXSLT as libxslt runs it; every node-set operation is linear in
     the size of the report (keys, set:distinct and literal [n] steps, never sibling scans). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" xmlns:set="http://exslt.org/sets"
                xmlns:str="http://exslt.org/strings" xmlns:date="http://exslt.org/dates-and-times"
                xmlns:l="urn:daxauditd:labels" xmlns:b="urn:daxauditd:batch"
                xmlns:t="urn:daxauditd:time" xmlns:x="urn:daxauditd:text"
                exclude-result-prefixes="exsl set str date l b t x">
  <xsl:output method="html" encoding="UTF-8" indent="no" doctype-system="about:legacy-compat"/>

  <!-- Set by generate_report_html. -->
  <xsl:param name="report-name" select="''"/>
  <!-- 'signed', 'unsigned' (no signature file), or 'invalid' (a signature file that cannot be read) -->
  <xsl:param name="signature-state" select="'unsigned'"/>
  <xsl:param name="signature-md5" select="''"/>
  <xsl:param name="signature-key-sha256" select="''"/>
  <!-- 'cut' when the report file breaks off before its closing tags -->
  <xsl:param name="report-state" select="'complete'"/>
  <!-- When the report file was written (ISO 8601 UTC), and the version of the software rendering it -->
  <xsl:param name="report-time" select="''"/>
  <xsl:param name="generator-version" select="''"/>
  <!-- The source revision and build date of that software. -->
  <xsl:param name="generator-revision" select="''"/>
  <xsl:param name="generator-build-date" select="''"/>
  <!-- 'outline' when the renderer transforms the sections on their own: the page is written
       with a dax-sections processing instruction in their place. -->
  <xsl:param name="render-part" select="''"/>

  <!-- A large report is rendered in parts, so that its whole tree is never in memory: the page
       without its sections from a document that holds only what the summary reads (the groups
       and the attributes named here; every other group is an empty element), then each group on
       its own as /b:section (n = its position), where a long run of records (b:rows), of
       bad-sector lines (b:lines) or of fields (b:fields) is left out, stands as one element, and
       is rendered in batches as /b:batch. A change to what the summary reads must be made here
       too. Of the summary's groups (but General) the outline keeps only the children the
       summary can reach: the first summary-rows x 16 + 1, the first summary-rows + 1 and the
       last of each name, the last, the first of each name with text, the first with Role
       "Source", the first summary-rows + 1 whose Result is not in ok-words, and the first
       verification of each bay and result; an element it pruned carries b:left (children left
       out) and b:failed (children whose Result is a failure), a verification kept b:same (the
       checks of its bay and result, 0 on all but the first), which the summary adds to what it
       counts. What the summary counts in the other groups (bad sectors, unreadable files, file
       and push results) the renderer counts as it reads and puts in a b:tally child of the
       root, in the form the tally template below makes from a whole tree. -->
  <b:streaming summary-groups="General Operation CaseInfo DriveInfo Hash VerifyInfo SegmentInfo WipeInfo DriveUnlock SecureWipeInfo WipeFormatInfo DriveTrimInfo ResizeInfo"
               summary-attributes="Role Bay Model SerialNo Serial Capacity Result Image Algorithm Path Name Pass WriteErrors ReadErrors VerifyErrors"/>

  <!-- Words for every element and key a report can hold; names not listed show as they are. -->
  <xsl:variable name="labels-rtf">
    <l:g n="AuditReport">Audit report</l:g>
    <l:g n="General">Unit and task</l:g>
    <l:g n="Operation">Operation</l:g>
    <l:l n="Operation">Operation</l:l>
    <l:g n="DriveInfo">Drives</l:g>
    <l:g n="PartitionInfo">Partitions</l:g>
    <l:g n="DriveUnlock">Drive unlock</l:g>
    <l:g n="VerifyInfo">Verification</l:g>
    <l:g n="WipeInfo">Wipe passes</l:g>
    <l:g n="ErrorInfo">Bad sectors</l:g>
    <l:g n="SecureWipeInfo">Secure erase</l:g>
    <l:g n="WipeFormatInfo">Wipe and format</l:g>
    <l:g n="CaseInfo">Case information</l:g>
    <l:g n="SegmentInfo">Image segments</l:g>
    <l:g n="FileInfo">Files</l:g>
    <l:g n="Hash">Acquisition hashes</l:g>
    <l:l n="Hash">Hash</l:l>
    <l:g n="PushInfo">Push to network</l:g>
    <l:g n="Push">Push to network</l:g>
    <l:g n="DriveTrimInfo">Drive trim</l:g>
    <l:g n="ResizeInfo">Drive resize</l:g>
    <l:g n="AccessErrors">Files that could not be read</l:g>
    <l:l n="Drive">Drive</l:l>
    <l:l n="Partitions">Partition</l:l>
    <l:l n="Pass">Pass</l:l>
    <l:l n="Segment">Segment</l:l>
    <l:l n="Destination">Destination</l:l>
    <l:l n="File">File</l:l>
    <l:l n="Case">Case</l:l>
    <l:l n="CaseSegment">Pushed segment</l:l>
    <l:l n="BadSects">Bad sectors (LBA)</l:l>
    <l:l n="Vendor">Vendor</l:l>
    <l:l n="Product">Product</l:l>
    <l:l n="SWVersion">Software version</l:l>
    <l:l n="BuildDate">Software build date</l:l>
    <l:l n="UnitSerial">Unit serial number</l:l>
    <l:l n="Time">Start time (local)</l:l>
    <l:l n="UTC">Start time (UTC)</l:l>
    <l:l n="Date">Start date (local)</l:l>
    <l:l n="TaskId">Task number</l:l>
    <l:l n="Status">Status</l:l>
    <l:l n="Result">Result</l:l>
    <l:l n="Duration">Duration</l:l>
    <l:l n="Method">Method</l:l>
    <l:l n="Mode">Mode</l:l>
    <l:l n="ImageFormat">Image format</l:l>
    <l:l n="Compression">Compression</l:l>
    <l:l n="SegmentSize">Segment size</l:l>
    <l:l n="HashAlgorithms">Hash algorithms</l:l>
    <l:l n="OnReadError">On read error</l:l>
    <l:l n="BytesCopied">Bytes copied</l:l>
    <l:l n="ReadErrors">Read errors</l:l>
    <l:l n="WriteErrors">Write errors</l:l>
    <l:l n="VerifyErrors">Verification errors</l:l>
    <l:l n="CaseNumber">Case number</l:l>
    <l:l n="Examiner">Examiner</l:l>
    <l:l n="Agency">Agency</l:l>
    <l:l n="EvidenceNo">Evidence number</l:l>
    <l:l n="Description">Description</l:l>
    <l:l n="Notes">Notes</l:l>
    <l:l n="Note">Note</l:l>
    <l:l n="Role">Role</l:l>
    <l:l n="Bay">Bay</l:l>
    <l:l n="Model">Model</l:l>
    <l:l n="SerialNo">Serial number</l:l>
    <l:l n="Serial">Serial number</l:l>
    <l:l n="Firmware">Firmware</l:l>
    <l:l n="Interface">Interface</l:l>
    <l:l n="Capacity">Capacity</l:l>
    <l:l n="SectorSize">Sector size</l:l>
    <l:l n="Sectors">Sectors</l:l>
    <l:l n="HPA">Host protected area</l:l>
    <l:l n="DCO">Device configuration overlay</l:l>
    <l:l n="WriteBlocked">Write blocked</l:l>
    <l:l n="Filesystem">File system</l:l>
    <l:l n="Index">Index</l:l>
    <l:l n="Type">Type</l:l>
    <l:l n="Start">Start sector</l:l>
    <l:l n="Size">Size</l:l>
    <l:l n="Image">Image</l:l>
    <l:l n="Algorithm">Algorithm</l:l>
    <l:l n="Acquired">Acquisition hash</l:l>
    <l:l n="Verified">Verification hash</l:l>
    <l:l n="MD5">MD5</l:l>
    <l:l n="SHA1">SHA-1</l:l>
    <l:l n="SHA256">SHA-256</l:l>
    <l:l n="VHash">Verification hash</l:l>
    <l:l n="Name">Name</l:l>
    <l:l n="Path">Path</l:l>
    <l:l n="UID">Unique ID</l:l>
    <l:l n="UniqueID">Unique ID</l:l>
    <l:l n="StartSector">First sector</l:l>
    <l:l n="EndSector">Last sector</l:l>
    <l:l n="ErrorType">Error type</l:l>
    <l:l n="BadType">Error type</l:l>
    <l:l n="NumBadSects">Bad sectors</l:l>
    <l:l n="BadSectsNo">Bad sectors</l:l>
    <l:l n="Completed">Completed</l:l>
    <l:l n="Pattern">Pattern</l:l>
    <l:l n="Bytes">Bytes</l:l>
    <l:l n="Label">Volume label</l:l>
    <l:l n="Ranges">Ranges</l:l>
    <l:l n="BytesTrimmed">Bytes trimmed</l:l>
    <l:l n="OldCapacity">Capacity before</l:l>
    <l:l n="NewCapacity">Capacity after</l:l>
    <l:l n="OldSectors">Sectors before</l:l>
    <l:l n="NewSectors">Sectors after</l:l>
    <l:l n="FilePath">Side file</l:l>
    <l:l n="DestnPath">Destination path</l:l>
    <l:l n="Format">Format</l:l>
    <l:l n="HashType">Hash type</l:l>
    <l:l n="PushResult">Push result</l:l>
    <l:l n="Reason">Reason</l:l>
    <l:l n="MD5SUM">MD5 of this report</l:l>
  </xsl:variable>
  <xsl:variable name="labels" select="exsl:node-set($labels-rtf)"/>
  <xsl:key name="label" match="l:l" use="@n"/>
  <xsl:key name="group-label" match="l:g" use="@n"/>
  <xsl:key name="verdict" match="VerifyInfo/Drive" use="concat(@Bay, '|', @Result)"/>
  <xsl:key name="file-result" match="FileInfo/Destination/*" use="string(@Result)"/>
  <xsl:key name="push-result" match="CaseSegment" use="string(@PushResult)"/>

  <!-- Keys whose values are byte counts, and keys whose values are sector counts or numbers. -->
  <xsl:variable name="byte-keys" select="'|Capacity|Size|SegmentSize|BytesCopied|Bytes|BytesTrimmed|OldCapacity|NewCapacity|SectorSize|'"/>
  <xsl:variable name="count-keys" select="'|Sectors|StartSector|EndSector|Start|OldSectors|NewSectors|NumBadSects|BadSectsNo|ReadErrors|Ranges|'"/>
  <!-- Keys whose values are set left to right as one isolated run whatever script they hold
       (names, paths, serials, identifiers), and keys whose values are hashes (also left to
       right, in <code class="hash">, monospaced). -->
  <xsl:variable name="ltr-keys" select="'|Path|Name|FilePath|DestnPath|SerialNo|Serial|UnitSerial|UID|UniqueID|Image|CaseNumber|EvidenceNo|Bay|Model|Firmware|Label|Filesystem|'"/>
  <xsl:variable name="hash-keys" select="'|Hash|VHash|MD5|SHA1|SHA256|Acquired|Verified|MD5SUM|'"/>
  <!-- Names the daemon writes itself, in the start line and the duration line: the same name
       from the task is told apart as reported by the task. -->
  <xsl:variable name="daemon-keys" select="'|Vendor|Product|SWVersion|BuildDate|UnitSerial|Time|UTC|Date|Duration|'"/>
  <!-- Results that are no failure, lower case. -->
  <xsl:variable name="ok-words" select="'|verified|ok|match|matched|passed|pass|success|successful|succeeded|completed|complete|done|pushed|unlocked|formatted|yes|'"/>
  <xsl:variable name="upper" select="'ABCDEFGHIJKLMNOPQRSTUVWXYZ'"/>
  <xsl:variable name="lower" select="'abcdefghijklmnopqrstuvwxyz'"/>

  <xsl:variable name="root" select="/*"/>
  <xsl:variable name="general" select="$root/General[1]"/>
  <!-- The start line is the first line of every trecord and the daemon writes its eight keys
       itself; a task's end line lands in the same group after it and may repeat those names. -->
  <xsl:variable name="start-line" select="$general/*[position() &lt;= 8]"/>
  <xsl:variable name="end-fields" select="$general/*[position() &gt; 8]"/>
  <!-- The daemon's duration line is the last line of every ended trecord, and the only line
       after the end event: so a report has an end exactly when its operation group closes with
       a duration in the daemon's own form. -->
  <xsl:variable name="last-op" select="$root/Operation[last()]/*[last()]"/>
  <xsl:variable name="has-end"
                select="boolean($last-op[self::Duration][translate(., '0123456789', '') = '::' or translate(., '0123456789', '') = '-::'])"/>
  <xsl:variable name="case-number" select="normalize-space($root/CaseInfo/CaseNumber[normalize-space()][1])"/>
  <xsl:variable name="method" select="normalize-space(($root/Operation/Method | $root/Operation/Operation)[normalize-space()][1])"/>
  <xsl:variable name="title">
    <xsl:text>Audit report</xsl:text>
    <xsl:choose>
      <xsl:when test="$case-number != ''"><xsl:text>: case </xsl:text><xsl:value-of select="$case-number"/></xsl:when>
      <xsl:when test="$method != ''"><xsl:text>: </xsl:text><xsl:value-of select="$method"/></xsl:when>
      <xsl:when test="$report-name != ''"><xsl:text>: </xsl:text><xsl:value-of select="$report-name"/></xsl:when>
    </xsl:choose>
  </xsl:variable>
  <!-- A large report's outline carries the summary's counts in a b:tally, which is no group. -->
  <xsl:variable name="sections" select="$root/*[not(self::b:tally)]"/>
  <!-- The position of the first group of this document among the report's groups, less one. -->
  <xsl:variable name="section-base">
    <xsl:choose>
      <xsl:when test="/b:section"><xsl:value-of select="/b:section/@n - 1"/></xsl:when>
      <xsl:otherwise>0</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>

  <xsl:template match="/">
    <xsl:choose>
      <xsl:when test="b:section"><xsl:for-each select="b:section/*"><xsl:call-template name="section"/></xsl:for-each></xsl:when>
      <xsl:when test="b:batch">
        <xsl:for-each select="b:batch">
          <tbody>
            <xsl:choose>
              <xsl:when test="@kind = 'lines'">
                <xsl:call-template name="lba-rows">
                  <xsl:with-param name="lists" select="BadSects"/>
                  <xsl:with-param name="carry" select="b:carry/r"/>
                  <xsl:with-param name="last" select="@last = 'yes'"/>
                </xsl:call-template>
              </xsl:when>
              <xsl:when test="@kind = 'kv'">
                <xsl:for-each select="*"><xsl:call-template name="kv-row"/></xsl:for-each>
              </xsl:when>
              <xsl:when test="@kind = 'grid'">
                <xsl:variable name="rows-rtf"><xsl:call-template name="flat-rows"/></xsl:variable>
                <xsl:call-template name="flat-grid-rows"><xsl:with-param name="rows" select="exsl:node-set($rows-rtf)/row"/></xsl:call-template>
              </xsl:when>
              <xsl:otherwise>
                <xsl:variable name="cols-rtf"><xsl:call-template name="column-list"><xsl:with-param name="names" select="str:tokenize(@cols, ' ')"/></xsl:call-template></xsl:variable>
                <xsl:call-template name="record-rows">
                  <xsl:with-param name="rows" select="*"/>
                  <xsl:with-param name="cols" select="exsl:node-set($cols-rtf)/n"/>
                  <xsl:with-param name="mixed" select="@mixed = 'yes'"/>
                  <xsl:with-param name="texts" select="@texts = 'yes'"/>
                  <xsl:with-param name="in-order" select="@in-order = 'yes'"/>
                </xsl:call-template>
              </xsl:otherwise>
            </xsl:choose>
          </tbody>
        </xsl:for-each>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="page"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="page">
    <html lang="en">
      <head>
        <title>Audit report <xsl:value-of select="$report-name"/></title>
        <meta name="report-name" content="{$report-name}"/>
        <meta name="report-md5" content="{$signature-md5}"/>
        <meta name="generator" content="daxauditd {$generator-version}"/>
        <meta name="generator-revision" content="{$generator-revision}"/>
        <meta name="generator-build-date" content="{$generator-build-date}"/>
        <meta name="subject">
          <xsl:attribute name="content">
            <xsl:text>Forensic audit report</xsl:text>
            <xsl:if test="$case-number != ''"><xsl:text> of case </xsl:text><xsl:value-of select="$case-number"/></xsl:if>
          </xsl:attribute>
        </meta>
        <style>
body { font-family: "DejaVu Sans", Verdana, sans-serif; font-size: 10pt; color: #000; margin: 1.5em auto; max-width: 80em; }
h1 { font-size: 18pt; margin: 0 0 .4em 0; }
h2 { font-size: 14pt; margin: 1.4em 0 .4em 0; border-bottom: 1px solid #888; }
h3 { font-size: 12pt; margin: 1em 0 .3em 0; }
h4 { font-size: 10.5pt; margin: .8em 0 .3em 0; }
table { border-collapse: collapse; margin: .3em 0 .8em 0; }
th, td { border: 1px solid #999; padding: 2px 6px; text-align: left; vertical-align: top;
         white-space: nowrap; overflow-wrap: break-word; word-break: normal; hyphens: none; }
td.w, td.text { white-space: normal; }
td.w { min-width: 12em; overflow-wrap: anywhere; }
thead th { background: #e4e4e4; white-space: nowrap; }
table.kv th { background: #f2f2f2; white-space: nowrap; width: 1%; font-weight: bold; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
table.kv td.num { text-align: left; }
.nw { white-space: nowrap; }
.unit { color: #333; white-space: nowrap; }
code, pre, .hex, code.hash { font-family: "DejaVu Sans Mono", monospace; }
[dir] { unicode-bidi: isolate; }
.fail { color: #b00000; }
td.fail { background: #fdecea; }
section.summary h3 { font-size: 11pt; margin: .8em 0 .2em 0; }
pre { white-space: pre-wrap; overflow-wrap: break-word; margin: .2em 0; }
.banner { border: 3px solid #b00; padding: .6em; margin: .6em 0; font-weight: bold; color: #900; }
section.summary { border: 1px solid #666; padding: .2em .8em; margin: .6em 0 1em 0; }
section.summary h2 { margin-top: .4em; }
nav.toc ol { columns: 2; margin: .2em 0; }
nav.toc .toc-title { font-weight: bold; margin: .6em 0 .2em 0; }
.scroll { overflow-x: auto; }
table.lbas td { font-family: "DejaVu Sans Mono", monospace; white-space: nowrap; text-align: right; }
p.note { font-style: italic; }
@page { size: A4; margin: 15mm 12mm; }
@media print {
  body { margin: 0; max-width: none; font-size: 8.5pt; }
  nav.toc { display: none; }
  .scroll { overflow: visible; }
  thead { display: table-header-group; }
  tr, pre { page-break-inside: avoid; break-inside: avoid; }
  h1, h2, h3, h4 { page-break-after: avoid; break-after: avoid; }
  section.summary { page-break-after: always; break-after: page; }
  a { color: inherit; text-decoration: none; }
}
</style>
      </head>
      <body>
        <xsl:call-template name="banner"/>
        <h1><xsl:value-of select="$title"/></h1>
        <xsl:call-template name="summary"/>
        <xsl:call-template name="toc"/>
        <xsl:choose>
          <xsl:when test="$render-part = 'outline'"><xsl:processing-instruction name="dax-sections"/></xsl:when>
          <xsl:otherwise>
            <xsl:for-each select="$sections">
              <xsl:call-template name="section"/>
            </xsl:for-each>
          </xsl:otherwise>
        </xsl:choose>
        <xsl:call-template name="signature"/>
      </body>
    </html>
  </xsl:template>

  <!-- ===================================================================== banner, summary -->

  <xsl:template name="banner">
    <xsl:if test="not($has-end)">
      <div class="banner incomplete">
        <xsl:text>INCOMPLETE: the end of this task was not recorded; this report holds the events staged until </xsl:text>
        <xsl:choose>
          <xsl:when test="$report-time != ''">
            <xsl:text>its report was written (</xsl:text><span class="nw"><xsl:value-of select="$report-time"/></span><xsl:text>).</xsl:text>
          </xsl:when>
          <xsl:otherwise>its report was written.</xsl:otherwise>
        </xsl:choose>
      </div>
    </xsl:if>
    <xsl:if test="$report-state = 'cut'">
      <div class="banner incomplete">INCOMPLETE: the report file breaks off before its end; this page shows what the file holds.</div>
    </xsl:if>
  </xsl:template>

  <xsl:template name="summary">
    <xsl:variable name="case" select="$root/CaseInfo"/>
    <xsl:variable name="op" select="$root/Operation"/>
    <xsl:variable name="drives" select="$root/DriveInfo/Drive"/>
    <xsl:variable name="source" select="$drives[@Role = 'Source'][1]"/>
    <!-- Counted here from the whole tree, or by the renderer of a large report. -->
    <xsl:variable name="tally-rtf">
      <xsl:choose>
        <xsl:when test="$root/b:tally"><xsl:copy-of select="$root/b:tally/*"/></xsl:when>
        <xsl:otherwise><xsl:call-template name="tally"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <section class="summary" data-section="summary">
      <h2 id="summary">Summary</h2>
      <table class="kv case">
        <tbody>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'CaseNumber'"/><xsl:with-param name="node" select="$case/CaseNumber[1]"/></xsl:call-template>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'Examiner'"/><xsl:with-param name="node" select="$case/Examiner[1]"/></xsl:call-template>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'Agency'"/><xsl:with-param name="node" select="$case/Agency[1]"/></xsl:call-template>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'EvidenceNo'"/><xsl:with-param name="node" select="$case/EvidenceNo[1]"/></xsl:call-template>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'Description'"/><xsl:with-param name="node" select="$case/Description[1]"/></xsl:call-template>
        </tbody>
      </table>
      <h3>Outcomes</h3>
      <xsl:if test="$report-state = 'cut' or not($has-end)">
        <p class="note outcomes-partial">
          <xsl:choose>
            <xsl:when test="$report-state = 'cut'">Counted in what the report file holds: it breaks off before its end, and what came after is not counted.</xsl:when>
            <xsl:otherwise>Counted in the events staged before the report was written: the end of this task was not recorded.</xsl:otherwise>
          </xsl:choose>
        </p>
      </xsl:if>
      <table class="kv outcomes" data-section="outcomes">
        <tbody>
          <xsl:call-template name="outcome-rows"><xsl:with-param name="tally" select="exsl:node-set($tally-rtf)"/></xsl:call-template>
        </tbody>
      </table>
      <h3>Task, drives and unit</h3>
      <table class="kv">
        <tbody>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'Operation'"/><xsl:with-param name="node" select="($op/Operation | $op/Method)[1]"/></xsl:call-template>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'Mode'"/><xsl:with-param name="node" select="$op/Mode[1]"/></xsl:call-template>
          <!-- Only a drive the task calls the source is shown as the source; every other drive
               under the role the task gave it. -->
          <xsl:for-each select="$source">
            <xsl:call-template name="fact-row"><xsl:with-param name="label" select="'Source drive: bay'"/><xsl:with-param name="title" select="'DriveInfo/Drive/@Bay'"/><xsl:with-param name="node" select="@Bay"/></xsl:call-template>
            <xsl:call-template name="fact-row"><xsl:with-param name="label" select="'Source drive: model'"/><xsl:with-param name="title" select="'DriveInfo/Drive/@Model'"/><xsl:with-param name="node" select="@Model"/></xsl:call-template>
            <xsl:call-template name="fact-row"><xsl:with-param name="label" select="'Source drive: serial number'"/><xsl:with-param name="title" select="'DriveInfo/Drive/@SerialNo'"/><xsl:with-param name="node" select="(@SerialNo | @Serial)[1]"/></xsl:call-template>
            <xsl:call-template name="fact-row"><xsl:with-param name="label" select="'Source drive: capacity'"/><xsl:with-param name="title" select="'DriveInfo/Drive/@Capacity'"/><xsl:with-param name="node" select="@Capacity"/></xsl:call-template>
          </xsl:for-each>
          <xsl:variable name="others" select="$drives[generate-id() != generate-id($source)]"/>
          <xsl:for-each select="$others[position() &lt;= $summary-rows]">
            <tr>
              <th title="DriveInfo/Drive/@Role">
                <xsl:choose>
                  <xsl:when test="normalize-space(@Role) != ''"><xsl:value-of select="concat(normalize-space(@Role), ' drive')"/></xsl:when>
                  <xsl:otherwise>Drive (no role recorded)</xsl:otherwise>
                </xsl:choose>
              </th>
              <td class="w">
                <xsl:if test="normalize-space(@Bay)"><xsl:text>bay </xsl:text><span dir="ltr"><xsl:value-of select="@Bay"/></span></xsl:if>
                <xsl:for-each select="@Model[normalize-space()]"><xsl:text> · </xsl:text><span dir="ltr"><xsl:value-of select="."/></span></xsl:for-each>
                <xsl:for-each select="(@SerialNo | @Serial)[normalize-space()][1]"><xsl:text> · serial number </xsl:text><span dir="ltr"><xsl:value-of select="."/></span></xsl:for-each>
                <xsl:for-each select="@Capacity[normalize-space()]">
                  <xsl:text> · </xsl:text>
                  <xsl:choose>
                    <xsl:when test="translate(., '0123456789', '') = '' and string-length(.) &lt;= 15"><xsl:value-of select="format-number(., '#,##0')"/><xsl:text> bytes</xsl:text></xsl:when>
                    <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
                  </xsl:choose>
                </xsl:for-each>
              </td>
            </tr>
          </xsl:for-each>
          <xsl:call-template name="more-row">
            <xsl:with-param name="count" select="count($others) + sum($root/DriveInfo/@b:left) - $summary-rows"/>
            <xsl:with-param name="what" select="'drives'"/>
            <xsl:with-param name="section" select="$root/DriveInfo[1]"/>
          </xsl:call-template>
          <xsl:call-template name="summary-hashes"/>
          <!-- One row per bay and verdict, however many checks a bay had: distinct pairs through
               set:distinct's hash table, then one key lookup per pair. -->
          <xsl:variable name="verdicts-rtf">
            <xsl:for-each select="$root/VerifyInfo/Drive"><v><xsl:value-of select="concat(@Bay, '|', @Result)"/></v></xsl:for-each>
          </xsl:variable>
          <xsl:for-each select="set:distinct(exsl:node-set($verdicts-rtf)/v)">
            <xsl:variable name="pair" select="string(.)"/>
            <xsl:for-each select="$root">
              <xsl:variable name="same" select="key('verdict', $pair)"/>
              <xsl:variable name="checks" select="sum($same/@b:same) + count($same[not(@b:same)])"/>
              <xsl:for-each select="$same[1]">
                <tr>
                  <th title="VerifyInfo/Drive/@Result">
                    <xsl:text>Verification</xsl:text>
                    <xsl:if test="@Bay != ''"><xsl:text>: bay </xsl:text><xsl:value-of select="@Bay"/></xsl:if>
                  </th>
                  <td class="w">
                    <b><xsl:value-of select="@Result"/></b>
                    <xsl:choose>
                      <xsl:when test="$checks = 1">
                        <xsl:for-each select="@Image | @Algorithm">
                          <xsl:text> · </xsl:text><span class="nw" dir="ltr"><xsl:value-of select="."/></span>
                        </xsl:for-each>
                      </xsl:when>
                      <xsl:otherwise>
                        <xsl:text> (</xsl:text><xsl:value-of select="format-number($checks, '#,##0')"/><xsl:text> checks)</xsl:text>
                      </xsl:otherwise>
                    </xsl:choose>
                  </td>
                </tr>
              </xsl:for-each>
            </xsl:for-each>
          </xsl:for-each>
          <xsl:for-each select="$root/SegmentInfo/Destination[position() &lt;= $summary-rows]">
            <xsl:variable name="segs" select="Segment"/>
            <xsl:variable name="nsegs" select="count($segs) + sum(@b:left)"/>
            <tr>
              <th title="SegmentInfo/Destination">Destination <xsl:value-of select="position()"/></th>
              <td class="w">
                <span class="nw" dir="ltr"><xsl:value-of select="@Path"/></span>
                <xsl:if test="$segs">
                  <xsl:text>: </xsl:text>
                  <span class="nw" dir="ltr"><xsl:value-of select="$segs[1]/@Name"/></span>
                  <xsl:if test="$nsegs &gt; 1">
                    <xsl:text> to </xsl:text><span class="nw" dir="ltr"><xsl:value-of select="$segs[last()]/@Name"/></span>
                  </xsl:if>
                  <xsl:text> (</xsl:text><xsl:value-of select="format-number($nsegs, '#,##0')"/>
                  <xsl:text> segment</xsl:text><xsl:if test="$nsegs != 1">s</xsl:if><xsl:text>)</xsl:text>
                </xsl:if>
              </td>
            </tr>
          </xsl:for-each>
          <xsl:call-template name="more-row">
            <xsl:with-param name="count" select="count($root/SegmentInfo/Destination) + sum($root/SegmentInfo/@b:left) - $summary-rows"/>
            <xsl:with-param name="what" select="'destinations'"/>
            <xsl:with-param name="section" select="$root/SegmentInfo[1]"/>
          </xsl:call-template>
          <xsl:call-template name="summary-times"/>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'Vendor'"/><xsl:with-param name="node" select="$start-line[self::Vendor]"/></xsl:call-template>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'Product'"/><xsl:with-param name="node" select="$start-line[self::Product]"/></xsl:call-template>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'UnitSerial'"/><xsl:with-param name="node" select="$start-line[self::UnitSerial]"/></xsl:call-template>
          <xsl:call-template name="fact"><xsl:with-param name="name" select="'SWVersion'"/><xsl:with-param name="node" select="$start-line[self::SWVersion]"/></xsl:call-template>
          <xsl:call-template name="report-software-row"/>
          <tr>
            <th title="MD5SUM">MD5 of this report</th>
            <td class="w">
              <xsl:choose>
                <xsl:when test="$signature-md5 != ''"><code class="hash nw" dir="ltr"><xsl:value-of select="$signature-md5"/></code></xsl:when>
                <xsl:otherwise><i>not signed</i></xsl:otherwise>
              </xsl:choose>
              <xsl:text> (see </xsl:text><a href="#signature">Signature</a><xsl:text>)</xsl:text>
            </td>
          </tr>
        </tbody>
      </table>
    </section>
  </xsl:template>

  <!-- The software that made this page: daxauditd's version, source revision and build date. -->
  <xsl:template name="report-software-row">
    <tr>
      <th title="generator">Report software</th>
      <td class="w">
        <xsl:choose>
          <xsl:when test="$generator-version != ''">
            <xsl:value-of select="concat('daxauditd ', $generator-version)"/>
            <xsl:if test="$generator-revision != ''"><xsl:text>, source revision </xsl:text><code dir="ltr"><xsl:value-of select="$generator-revision"/></code></xsl:if>
            <xsl:if test="$generator-build-date != ''"><xsl:text>, built </xsl:text><span class="nw"><xsl:value-of select="$generator-build-date"/></span></xsl:if>
          </xsl:when>
          <xsl:otherwise><i>not named by the renderer</i></xsl:otherwise>
        </xsl:choose>
      </td>
    </tr>
  </xsl:template>

  <!-- ======================================================================= outcomes -->

  <!-- What the summary counts where a group may be large, as b: elements in document order:
         b:bay        per entry of the bay table (table="yes", counted = its NumBadSects), then
                      per bay named by bad-sector lines outside it (table="no"), in order of first
                      appearance; listed = the sectors its lines list (a run "a-b" counts b-a+1),
                      runs = the runs of consecutive LBAs the bad-sector grid shows, over the
                      bay's lines in order (a run may go on from one line to the next)
         b:unreadable n = the files that could not be read
         b:files      n = the files of the file lists; a b:result per Result, by first appearance
         b:pushes     n = the pushed segments; a b:result per PushResult, by first appearance
       A large report's renderer writes the same elements into its outline as b:tally. -->
  <xsl:template name="tally">
    <xsl:for-each select="$root/ErrorInfo/Drive">
      <xsl:variable name="lines-rtf"><xsl:for-each select="BadSects[not(@*) and not(*)]"><xsl:call-template name="lba-count"/></xsl:for-each></xsl:variable>
      <xsl:variable name="lines" select="exsl:node-set($lines-rtf)/c"/>
      <xsl:variable name="runs"><xsl:call-template name="lba-run-count"><xsl:with-param name="lines" select="BadSects[not(@*) and not(*)]"/></xsl:call-template></xsl:variable>
      <b:bay name="{@Bay}" table="yes" counted="{@NumBadSects}" listed="{sum($lines/@s)}" runs="{$runs}"/>
    </xsl:for-each>
    <xsl:variable name="plain-rtf">
      <xsl:for-each select="$root/ErrorInfo/BadSects[not(@*) and not(*)]">
        <xsl:call-template name="lba-count"><xsl:with-param name="bay" select="string(preceding-sibling::Bay[1])"/></xsl:call-template>
      </xsl:for-each>
    </xsl:variable>
    <xsl:variable name="plain" select="exsl:node-set($plain-rtf)/c"/>
    <xsl:for-each select="set:distinct($plain/@bay)">
      <xsl:variable name="same" select="$plain[@bay = current()]"/>
      <xsl:variable name="runs"><xsl:call-template name="lba-run-count"><xsl:with-param name="lines" select="$same"/></xsl:call-template></xsl:variable>
      <b:bay name="{.}" table="no" counted="" listed="{sum($same/@s)}" runs="{$runs}"/>
    </xsl:for-each>
    <b:unreadable n="{count($root/AccessErrors/*)}"/>
    <xsl:variable name="files" select="$root/FileInfo/Destination/*"/>
    <b:files n="{count($files)}">
      <xsl:for-each select="set:distinct($files/@Result)">
        <b:result v="{.}" n="{count(key('file-result', string(.)))}"/>
      </xsl:for-each>
    </b:files>
    <xsl:variable name="segs" select="$root//CaseSegment"/>
    <b:pushes n="{count($segs)}">
      <xsl:for-each select="set:distinct($segs/@PushResult)">
        <b:result v="{.}" n="{count(key('push-result', string(.)))}"/>
      </xsl:for-each>
    </b:pushes>
  </xsl:template>

  <!-- One bad-sector line counted: its sectors, and its text for the bay's runs. -->
  <xsl:template name="lba-count">
    <xsl:param name="bay" select="''"/>
    <xsl:variable name="tokens" select="str:tokenize(string(.), ', ;')"/>
    <xsl:variable name="ranges-rtf">
      <xsl:for-each select="$tokens[contains(., '-')]">
        <xsl:variable name="a" select="substring-before(., '-')"/>
        <xsl:variable name="z" select="substring-after(., '-')"/>
        <xsl:choose>
          <xsl:when test="$a != '' and $z != '' and translate(concat($a, $z), '0123456789', '') = '' and number($z) &gt;= number($a)"><n><xsl:value-of select="number($z) - number($a) + 1"/></n></xsl:when>
          <xsl:otherwise><n>1</n></xsl:otherwise>
        </xsl:choose>
      </xsl:for-each>
    </xsl:variable>
    <c bay="{$bay}" s="{count($tokens[not(contains(., '-'))]) + sum(exsl:node-set($ranges-rtf)/n)}"><xsl:value-of select="."/></c>
  </xsl:template>

  <!-- The runs the bad-sector grid makes of a bay's lines: a run starts at every token of the
       lines taken in order that is not its predecessor plus one. -->
  <xsl:template name="lba-run-count">
    <xsl:param name="lines"/>
    <xsl:variable name="all"><xsl:for-each select="$lines"><xsl:value-of select="concat(., ',')"/></xsl:for-each></xsl:variable>
    <xsl:variable name="tokens" select="str:tokenize(string($all), ', ;')"/>
    <xsl:value-of select="count($tokens[not(number(.) = number(preceding-sibling::*[1]) + 1)])"/>
  </xsl:template>

  <!-- The outcome rows: the task's own status and result, then every kind of failure the report
       can hold, each with its count, or "none recorded". A failure is said in words (a leading
       "Failed:" or "Errors:") and in colour (class "fail"). -->
  <xsl:template name="outcome-rows">
    <xsl:param name="tally"/>
    <xsl:variable name="op" select="$root/Operation"/>
    <xsl:variable name="on-read-error" select="normalize-space(($op/OnReadError)[last()])"/>
    <xsl:variable name="setting">
      <xsl:if test="$on-read-error != ''"><xsl:value-of select="concat('; on read error: ', $on-read-error)"/></xsl:if>
    </xsl:variable>
    <xsl:call-template name="status-row">
      <xsl:with-param name="name" select="'Status'"/>
      <xsl:with-param name="node" select="($end-fields[self::Status] | $op/Status[last()][not($end-fields[self::Status])])[1]"/>
    </xsl:call-template>
    <xsl:call-template name="status-row">
      <xsl:with-param name="name" select="'Result'"/>
      <xsl:with-param name="node" select="($end-fields[self::Result] | $op/Result[last()][not($end-fields[self::Result])])[1]"/>
    </xsl:call-template>
    <xsl:variable name="bays" select="$tally/b:bay[number(@counted) &gt; 0 or @listed &gt; 0]"/>
    <xsl:choose>
      <xsl:when test="not($bays)">
        <xsl:call-template name="outcome-row"><xsl:with-param name="label" select="'Bad sectors'"/><xsl:with-param name="title" select="'ErrorInfo'"/><xsl:with-param name="count" select="0"/></xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:for-each select="$bays">
          <xsl:variable name="n">
            <xsl:choose>
              <xsl:when test="number(@counted) &gt;= 0"><xsl:value-of select="number(@counted)"/></xsl:when>
              <xsl:otherwise><xsl:value-of select="number(@listed)"/></xsl:otherwise>
            </xsl:choose>
          </xsl:variable>
          <xsl:call-template name="outcome-row">
            <xsl:with-param name="label">
              <xsl:text>Bad sectors: </xsl:text>
              <xsl:choose>
                <xsl:when test="@name != ''"><xsl:value-of select="concat('bay ', @name)"/></xsl:when>
                <xsl:otherwise>no bay named</xsl:otherwise>
              </xsl:choose>
            </xsl:with-param>
            <xsl:with-param name="title" select="'ErrorInfo/Drive/@NumBadSects'"/>
            <xsl:with-param name="marker" select="'Errors:'"/>
            <xsl:with-param name="text">
              <xsl:value-of select="concat(format-number($n, '#,##0'), ' bad sector', substring('s', 1, $n != 1), ' in ', format-number(@runs, '#,##0'), ' run', substring('s', 1, @runs != 1))"/>
              <xsl:if test="@table = 'yes' and number(@listed) != $n"><xsl:value-of select="concat(' (', format-number(@listed, '#,##0'), ' listed)')"/></xsl:if>
              <xsl:if test="@table = 'no'"><xsl:text> (lines outside the bay table)</xsl:text></xsl:if>
              <xsl:value-of select="$setting"/>
            </xsl:with-param>
          </xsl:call-template>
        </xsl:for-each>
      </xsl:otherwise>
    </xsl:choose>
    <xsl:variable name="read-errors" select="normalize-space(($op/ReadErrors)[last()])"/>
    <xsl:call-template name="outcome-row">
      <xsl:with-param name="label" select="'Read errors'"/>
      <xsl:with-param name="title" select="'Operation/ReadErrors'"/>
      <xsl:with-param name="marker" select="'Errors:'"/>
      <xsl:with-param name="count" select="number($read-errors)"/>
      <xsl:with-param name="text">
        <xsl:choose>
          <xsl:when test="number($read-errors) = number($read-errors)"><xsl:value-of select="concat(format-number($read-errors, '#,##0'), ' read error', substring('s', 1, number($read-errors) != 1))"/></xsl:when>
          <xsl:otherwise><xsl:value-of select="$read-errors"/></xsl:otherwise>
        </xsl:choose>
        <xsl:value-of select="$setting"/>
      </xsl:with-param>
      <xsl:with-param name="shown" select="$read-errors != '' and not(number($read-errors) = 0)"/>
    </xsl:call-template>
    <xsl:variable name="unreadable" select="number($tally/b:unreadable/@n)"/>
    <xsl:call-template name="outcome-row">
      <xsl:with-param name="label" select="'Files that could not be read'"/>
      <xsl:with-param name="title" select="'AccessErrors'"/>
      <xsl:with-param name="marker" select="'Errors:'"/>
      <xsl:with-param name="count" select="$unreadable"/>
      <xsl:with-param name="text" select="concat(format-number($unreadable, '#,##0'), ' file', substring('s', 1, $unreadable != 1))"/>
    </xsl:call-template>
    <xsl:call-template name="result-row">
      <xsl:with-param name="label" select="'Files not verified'"/>
      <xsl:with-param name="title" select="'FileInfo/Destination/File/@Result'"/>
      <xsl:with-param name="counts" select="$tally/b:files"/>
      <xsl:with-param name="good" select="'|verified|'"/>
      <xsl:with-param name="what" select="' file'"/>
    </xsl:call-template>
    <xsl:call-template name="result-row">
      <xsl:with-param name="label" select="'Pushes that failed'"/>
      <xsl:with-param name="title" select="'CaseSegment/@PushResult'"/>
      <xsl:with-param name="counts" select="$tally/b:pushes"/>
      <xsl:with-param name="what" select="' pushed segment'"/>
    </xsl:call-template>
    <xsl:call-template name="failed-row">
      <xsl:with-param name="label" select="'Wipe passes that failed'"/>
      <xsl:with-param name="title" select="'WipeInfo/Pass/@Result'"/>
      <xsl:with-param name="records" select="$root/WipeInfo/*"/>
      <xsl:with-param name="what" select="' pass'"/>
    </xsl:call-template>
    <xsl:call-template name="failed-row">
      <xsl:with-param name="label" select="'Verifications that did not match'"/>
      <xsl:with-param name="title" select="'VerifyInfo/Drive/@Result'"/>
      <xsl:with-param name="records" select="$root/VerifyInfo/*"/>
      <xsl:with-param name="what" select="' check'"/>
    </xsl:call-template>
    <xsl:call-template name="failed-row">
      <xsl:with-param name="label" select="'Other steps that failed'"/>
      <xsl:with-param name="title" select="'DriveUnlock, SecureWipeInfo, WipeFormatInfo, DriveTrimInfo, ResizeInfo: @Result'"/>
      <xsl:with-param name="records" select="$root/DriveUnlock/* | $root/SecureWipeInfo/* | $root/WipeFormatInfo/* | $root/DriveTrimInfo/* | $root/ResizeInfo/*"/>
      <xsl:with-param name="what" select="' step'"/>
      <xsl:with-param name="named" select="true()"/>
    </xsl:call-template>
  </xsl:template>

  <!-- The task's status or result, marked when it is not a success. -->
  <xsl:template name="status-row">
    <xsl:param name="name"/>
    <xsl:param name="node"/>
    <xsl:variable name="v" select="normalize-space($node)"/>
    <tr class="outcome">
      <th title="{$name}"><xsl:value-of select="$name"/></th>
      <xsl:choose>
        <xsl:when test="not($node)"><td><i>not recorded</i></td></xsl:when>
        <xsl:when test="contains($ok-words, concat('|', translate($v, $upper, $lower), '|'))"><td class="w"><xsl:value-of select="$node"/></td></xsl:when>
        <xsl:otherwise><td class="w fail"><strong class="fail">Not a success:</strong><xsl:text> </xsl:text><xsl:value-of select="$node"/></td></xsl:otherwise>
      </xsl:choose>
    </tr>
  </xsl:template>

  <!-- One outcome: the text, marked, when shown (by default when count is above 0); else
       "none recorded". -->
  <xsl:template name="outcome-row">
    <xsl:param name="label"/>
    <xsl:param name="title"/>
    <xsl:param name="marker" select="'Failed:'"/>
    <xsl:param name="count" select="1"/>
    <xsl:param name="shown" select="$count &gt; 0"/>
    <xsl:param name="fail" select="$count &gt; 0"/>
    <xsl:param name="text" select="''"/>
    <xsl:param name="clean" select="''"/>
    <tr class="outcome">
      <th title="{$title}"><xsl:copy-of select="$label"/></th>
      <xsl:choose>
        <xsl:when test="$shown and $fail"><td class="w fail"><strong class="fail"><xsl:value-of select="$marker"/></strong><xsl:text> </xsl:text><xsl:copy-of select="$text"/></td></xsl:when>
        <xsl:when test="$shown"><td class="w"><xsl:copy-of select="$text"/></td></xsl:when>
        <xsl:otherwise><td class="w">none recorded<xsl:value-of select="$clean"/></td></xsl:otherwise>
      </xsl:choose>
    </tr>
  </xsl:template>

  <!-- Results counted by value (b:files, b:pushes): those outside good, by value; marked when
       any of them is outside the words that mean no failure. -->
  <xsl:template name="result-row">
    <xsl:param name="label"/>
    <xsl:param name="title"/>
    <xsl:param name="counts"/>
    <xsl:param name="good" select="$ok-words"/>
    <xsl:param name="what"/>
    <xsl:variable name="total" select="number($counts/@n)"/>
    <xsl:variable name="given" select="sum($counts/b:result/@n)"/>
    <xsl:variable name="others" select="$counts/b:result[not(contains($good, concat('|', translate(normalize-space(@v), $upper, $lower), '|')))]"/>
    <xsl:variable name="n" select="sum($others/@n) + $total - $given"/>
    <xsl:call-template name="outcome-row">
      <xsl:with-param name="label" select="$label"/>
      <xsl:with-param name="title" select="$title"/>
      <xsl:with-param name="count" select="$n"/>
      <xsl:with-param name="fail" select="$total &gt; $given or $others[not(contains($ok-words, concat('|', translate(normalize-space(@v), $upper, $lower), '|')))]"/>
      <xsl:with-param name="text">
        <xsl:value-of select="concat(format-number($n, '#,##0'), ' of ', format-number($total, '#,##0'), $what, substring('s', 1, $total != 1), ': ')"/>
        <xsl:for-each select="$others[position() &lt;= $summary-rows]">
          <xsl:if test="position() &gt; 1">, </xsl:if>
          <xsl:value-of select="concat(@v, ' ', format-number(@n, '#,##0'))"/>
        </xsl:for-each>
        <xsl:if test="count($others) &gt; $summary-rows">, …</xsl:if>
        <xsl:if test="$total &gt; $given">
          <xsl:if test="$others">, </xsl:if>
          <xsl:value-of select="concat('no result ', format-number($total - $given, '#,##0'))"/>
        </xsl:if>
      </xsl:with-param>
      <xsl:with-param name="clean">
        <xsl:if test="$total &gt; 0"><xsl:value-of select="concat(' (', format-number($total, '#,##0'), $what, substring('s', 1, $total != 1), ')')"/></xsl:if>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- Records whose Result is not a success (a small group: wipe passes, verifications). -->
  <xsl:template name="failed-row">
    <xsl:param name="label"/>
    <xsl:param name="title"/>
    <xsl:param name="records"/>
    <xsl:param name="what"/>
    <!-- each failure named by its group -->
    <xsl:param name="named" select="false()"/>
    <xsl:variable name="failed" select="$records[@Result][not(contains($ok-words, concat('|', translate(normalize-space(@Result), $upper, $lower), '|')))]"/>
    <!-- (a large report's outline holds only the first of them: it counts the others) -->
    <xsl:variable name="n" select="count($records) + sum($records/../@b:left)"/>
    <xsl:variable name="n-failed" select="sum($records/../@b:failed) + count($failed[not(../@b:failed)])"/>
    <xsl:call-template name="outcome-row">
      <xsl:with-param name="label" select="$label"/>
      <xsl:with-param name="title" select="$title"/>
      <xsl:with-param name="count" select="$n-failed"/>
      <xsl:with-param name="text">
        <xsl:value-of select="concat($n-failed, ' of ', $n, $what, substring('es', 1, 2 * ($n != 1 and $what = ' pass')), substring('s', 1, $n != 1 and $what != ' pass'), ': ')"/>
        <xsl:for-each select="$failed[position() &lt;= $summary-rows]">
          <xsl:if test="position() &gt; 1">, </xsl:if>
          <xsl:if test="$named">
            <xsl:for-each select=".."><xsl:call-template name="label"><xsl:with-param name="name" select="name()"/><xsl:with-param name="group" select="true()"/></xsl:call-template></xsl:for-each>
            <xsl:text> </xsl:text>
          </xsl:if>
          <xsl:if test="normalize-space(@Bay)"><xsl:value-of select="concat('bay ', @Bay, ' ')"/></xsl:if>
          <xsl:if test="normalize-space(@Pass)"><xsl:value-of select="concat('pass ', @Pass, ' ')"/></xsl:if>
          <xsl:value-of select="@Result"/>
          <!-- and the errors it counted -->
          <xsl:for-each select="@WriteErrors | @ReadErrors | @VerifyErrors">
            <xsl:text> (</xsl:text>
            <xsl:variable name="label"><xsl:call-template name="label"><xsl:with-param name="name" select="name()"/></xsl:call-template></xsl:variable>
            <xsl:value-of select="concat(translate($label, $upper, $lower), ': ', .)"/>
            <xsl:text>)</xsl:text>
          </xsl:for-each>
        </xsl:for-each>
        <xsl:if test="$n-failed &gt; $summary-rows">, …</xsl:if>
      </xsl:with-param>
      <xsl:with-param name="clean">
        <xsl:if test="$records"><xsl:value-of select="concat(' (', $n, $what, substring('es', 1, 2 * ($n != 1 and $what = ' pass')), substring('s', 1, $n != 1 and $what != ' pass'), ')')"/></xsl:if>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <!-- One summary row from the report, labelled from the label table; "not recorded" when absent. -->
  <xsl:template name="fact">
    <xsl:param name="name"/>
    <xsl:param name="node"/>
    <xsl:call-template name="fact-row">
      <xsl:with-param name="label"><xsl:call-template name="label"><xsl:with-param name="name" select="$name"/></xsl:call-template></xsl:with-param>
      <xsl:with-param name="title" select="$name"/>
      <xsl:with-param name="node" select="$node"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:template name="fact-row">
    <xsl:param name="label"/>
    <xsl:param name="title"/>
    <xsl:param name="node"/>
    <tr>
      <th title="{$title}"><xsl:value-of select="$label"/></th>
      <xsl:choose>
        <xsl:when test="$node">
          <xsl:call-template name="cell">
            <xsl:with-param name="name" select="name($node[1])"/>
            <xsl:with-param name="value" select="string($node[1])"/>
          </xsl:call-template>
        </xsl:when>
        <xsl:otherwise><td><i>not recorded</i></td></xsl:otherwise>
      </xsl:choose>
    </tr>
  </xsl:template>

  <!-- The acquisition hashes: one row per line of the Hash group. -->
  <xsl:template name="summary-hashes">
    <xsl:for-each select="$root/Hash">
      <!-- Only the first lines are shown here: split just those. -->
      <xsl:variable name="rows-rtf">
        <xsl:call-template name="flat-rows"><xsl:with-param name="limit" select="$summary-rows"/></xsl:call-template>
      </xsl:variable>
      <xsl:variable name="rows" select="exsl:node-set($rows-rtf)/row"/>
      <xsl:choose>
        <xsl:when test="$rows">
          <xsl:for-each select="$rows[position() &lt;= $summary-rows]">
            <xsl:variable name="value" select="(c[@n = 'Hash'] | c[@n = 'Value'] | c[@n = 'MD5'] | c[@n = 'SHA256'] | c[@n = 'SHA1'])[1]"/>
            <tr>
              <th title="Hash">
                <xsl:text>Hash</xsl:text>
                <xsl:for-each select="(c[@n = 'Algorithm'] | c[@n = 'Type'])[1]"><xsl:text> </xsl:text><xsl:value-of select="."/></xsl:for-each>
                <xsl:if test="not(c[@n = 'Algorithm'] | c[@n = 'Type']) and $value/@n != 'Hash' and $value/@n != 'Value'"><xsl:text> </xsl:text><xsl:call-template name="label"><xsl:with-param name="name" select="$value/@n"/></xsl:call-template></xsl:if>
                <xsl:for-each select="c[@n = 'Bay']"><xsl:text> (bay </xsl:text><xsl:value-of select="."/><xsl:text>)</xsl:text></xsl:for-each>
              </th>
              <td><code class="hash" dir="ltr"><xsl:value-of select="$value"/></code></td>
            </tr>
          </xsl:for-each>
          <xsl:call-template name="more-row">
            <xsl:with-param name="count" select="floor((count(*) + sum(@b:left)) div count($rows[1]/c)) - $summary-rows"/>
            <xsl:with-param name="what" select="'hashes'"/>
            <xsl:with-param name="section" select="."/>
          </xsl:call-template>
        </xsl:when>
        <xsl:otherwise>
          <xsl:for-each select="*[not(*)][contains('|Hash|Value|MD5|SHA1|SHA256|', concat('|', name(), '|'))][position() &lt;= $summary-rows]">
            <tr>
              <th title="Hash/{name()}">Hash<xsl:if test="name() != 'Hash' and name() != 'Value'"><xsl:text> </xsl:text><xsl:call-template name="label"><xsl:with-param name="name" select="name()"/></xsl:call-template></xsl:if></th>
              <td><code class="hash nw" dir="ltr"><xsl:value-of select="."/></code></td>
            </tr>
          </xsl:for-each>
        </xsl:otherwise>
      </xsl:choose>
    </xsl:for-each>
  </xsl:template>

  <!-- The summary fits its page: long lists show their first rows and point to their section. -->
  <xsl:variable name="summary-rows" select="6"/>
  <xsl:template name="more-row">
    <xsl:param name="count"/>
    <xsl:param name="what"/>
    <xsl:param name="section"/>
    <xsl:if test="$count &gt; 0">
      <tr>
        <th><xsl:value-of select="concat('More ', $what)"/></th>
        <td>
          <xsl:value-of select="format-number($count, '#,##0')"/><xsl:text> more: see </xsl:text>
          <xsl:for-each select="$section">
            <a href="#{concat('s', count(preceding-sibling::*) + 1, '-', local-name())}"><xsl:call-template name="label"><xsl:with-param name="name" select="name()"/><xsl:with-param name="group" select="true()"/></xsl:call-template></a>
          </xsl:for-each>
        </td>
      </tr>
    </xsl:if>
  </xsl:template>

  <!-- Start and end, in ISO 8601: local time with its offset, and UTC with its own date. -->
  <xsl:template name="summary-times">
    <xsl:variable name="date" select="normalize-space($start-line[self::Date])"/>
    <xsl:variable name="time" select="normalize-space($start-line[self::Time])"/>
    <xsl:variable name="utc" select="normalize-space($start-line[self::UTC])"/>
    <xsl:variable name="months" select="'JanFebMarAprMayJunJulAugSepOctNovDec'"/>
    <xsl:variable name="mon" select="string-length(substring-before($months, substring($date, 1, 3))) div 3 + 1"/>
    <xsl:variable name="day" select="substring-before(substring-after($date, ' '), ',')"/>
    <xsl:variable name="year" select="normalize-space(substring-after($date, ','))"/>
    <xsl:variable name="hms" select="substring($time, 1, 8)"/>
    <xsl:variable name="zone-text" select="substring-before(substring-after($time, '('), ')')"/>
    <xsl:variable name="zone" select="substring-before($zone-text, ' ')"/>
    <xsl:variable name="off" select="substring-after($zone-text, ' ')"/>
    <xsl:variable name="parsed"
                  select="string-length($date) = 12 and contains($months, substring($date, 1, 3)) and string-length(substring($date, 1, 3)) = 3
                          and string-length($day) = 2 and string-length($year) = 4 and translate(concat($day, $year), '0123456789', '') = ''
                          and translate($hms, '0123456789', '') = '::' and string-length($off) = 5
                          and (starts-with($off, '+') or starts-with($off, '-')) and translate(substring($off, 2), '0123456789', '') = ''
                          and function-available('date:add')"/>
    <xsl:variable name="dur" select="normalize-space($last-op)"/>
    <xsl:variable name="dur-parsed" select="$has-end and not(starts-with($dur, '-'))"/>
    <xsl:variable name="dur-iso" select="concat('PT', substring-before($dur, ':'), 'H', substring-before(substring-after($dur, ':'), ':'), 'M', substring-after(substring-after($dur, ':'), ':'), 'S')"/>
    <xsl:choose>
      <xsl:when test="$parsed">
        <xsl:variable name="local-start" select="concat($year, '-', format-number($mon, '00'), '-', $day, 'T', $hms, substring($off, 1, 3), ':', substring($off, 4, 2))"/>
        <xsl:variable name="back" select="concat(translate(substring($off, 1, 1), '+-', '-+'), 'PT', number(substring($off, 2, 2)), 'H', number(substring($off, 4, 2)), 'M')"/>
        <xsl:variable name="utc-start" select="date:add(concat($year, '-', format-number($mon, '00'), '-', $day, 'T', $hms, 'Z'), translate($back, '+', ''))"/>
        <!-- The renderer knows the zone's rules when its own zone gives the start the offset and
             abbreviation the daemon recorded: the end is then the local time at the end, in the
             rules in force then (a change to or from summer time in between included). -->
        <xsl:variable name="start-here">
          <xsl:if test="function-available('t:local')"><xsl:value-of select="t:local(string($utc-start))"/></xsl:if>
        </xsl:variable>
        <xsl:variable name="known" select="$start-here != '' and $start-here = concat($local-start, '|', $zone)"/>
        <xsl:variable name="zone-name">
          <xsl:if test="$known and function-available('t:zone')"><xsl:value-of select="t:zone()"/></xsl:if>
        </xsl:variable>
        <xsl:call-template name="time-row"><xsl:with-param name="label" select="'Start (local time)'"/><xsl:with-param name="title" select="'General/Date, General/Time'"/><xsl:with-param name="value" select="$local-start"/><xsl:with-param name="zone" select="concat($zone, substring(', ', 1, 2 * ($zone != '' and $zone-name != '')), $zone-name)"/></xsl:call-template>
        <xsl:call-template name="time-row"><xsl:with-param name="label" select="'Start (UTC)'"/><xsl:with-param name="title" select="'General/UTC'"/><xsl:with-param name="value" select="$utc-start"/></xsl:call-template>
        <xsl:choose>
          <xsl:when test="$dur-parsed">
            <xsl:variable name="utc-end" select="date:add($utc-start, $dur-iso)"/>
            <xsl:choose>
              <xsl:when test="$known">
                <xsl:variable name="end-here" select="t:local(string($utc-end))"/>
                <xsl:variable name="end-zone" select="substring-after($end-here, '|')"/>
                <xsl:call-template name="time-row"><xsl:with-param name="label" select="'End (local time)'"/><xsl:with-param name="title" select="'start + Operation/Duration'"/><xsl:with-param name="value" select="substring-before($end-here, '|')"/><xsl:with-param name="zone" select="concat($end-zone, substring(', ', 1, 2 * ($end-zone != '' and $zone-name != '')), $zone-name)"/></xsl:call-template>
              </xsl:when>
              <xsl:otherwise>
                <xsl:call-template name="time-row"><xsl:with-param name="label" select="'End (local time)'"/><xsl:with-param name="title" select="'start + Operation/Duration'"/><xsl:with-param name="value" select="date:add($local-start, $dur-iso)"/><xsl:with-param name="zone" select="concat('offset of the start', substring(', ', 1, 2 * ($zone != '')), $zone)"/></xsl:call-template>
              </xsl:otherwise>
            </xsl:choose>
            <xsl:call-template name="time-row"><xsl:with-param name="label" select="'End (UTC)'"/><xsl:with-param name="title" select="'start + Operation/Duration'"/><xsl:with-param name="value" select="$utc-end"/></xsl:call-template>
          </xsl:when>
          <xsl:otherwise>
            <tr><th>End</th><td><i>not recorded</i></td></tr>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="fact"><xsl:with-param name="name" select="'Date'"/><xsl:with-param name="node" select="$start-line[self::Date]"/></xsl:call-template>
        <xsl:call-template name="fact"><xsl:with-param name="name" select="'Time'"/><xsl:with-param name="node" select="$start-line[self::Time]"/></xsl:call-template>
        <xsl:call-template name="fact"><xsl:with-param name="name" select="'UTC'"/><xsl:with-param name="node" select="$start-line[self::UTC]"/></xsl:call-template>
        <tr><th>End</th><td><i>not recorded</i></td></tr>
      </xsl:otherwise>
    </xsl:choose>
    <tr>
      <th title="Operation/Duration">Duration</th>
      <xsl:choose>
        <xsl:when test="$has-end"><td><span class="nw"><xsl:value-of select="$dur"/></span></td></xsl:when>
        <xsl:otherwise><td class="w"><i>not recorded (the end of the task was not recorded)</i></td></xsl:otherwise>
      </xsl:choose>
    </tr>
  </xsl:template>

  <xsl:template name="time-row">
    <xsl:param name="label"/>
    <xsl:param name="title"/>
    <xsl:param name="value"/>
    <xsl:param name="zone" select="''"/>
    <tr>
      <th title="{$title}"><xsl:value-of select="$label"/></th>
      <td>
        <span class="nw"><xsl:value-of select="$value"/></span>
        <xsl:if test="$zone != ''"><xsl:text> (</xsl:text><xsl:value-of select="$zone"/><xsl:text>)</xsl:text></xsl:if>
      </td>
    </tr>
  </xsl:template>

  <!-- ================================================================== table of contents -->

  <xsl:template name="toc">
    <nav class="toc">
      <div class="toc-title">Contents</div>
      <ol>
        <li><a href="#summary">Summary</a></li>
        <xsl:for-each select="$sections">
          <li>
            <a href="#{concat('s', position(), '-', local-name())}">
              <xsl:call-template name="label"><xsl:with-param name="name" select="name()"/><xsl:with-param name="group" select="true()"/></xsl:call-template>
            </a>
          </li>
        </xsl:for-each>
        <li><a href="#signature">Signature</a></li>
      </ol>
    </nav>
  </xsl:template>

  <!-- ======================================================================= sections -->

  <!-- A top-level element of the report: its heading, then its content. -->
  <xsl:template name="section">
    <section class="group" data-section="{name()}">
      <h2 id="{concat('s', position() + $section-base, '-', local-name())}" title="{name()}">
        <xsl:call-template name="label"><xsl:with-param name="name" select="name()"/><xsl:with-param name="group" select="true()"/></xsl:call-template>
      </h2>
      <xsl:apply-templates select="." mode="body">
        <xsl:with-param name="level" select="3"/>
      </xsl:apply-templates>
    </section>
  </xsl:template>

  <!-- The unit and task group: the daemon's start line, then what the task's end event said. -->
  <xsl:template match="General[not(@*) and not(*/@*) and not(*/*) and not(text()[normalize-space()])]" mode="body">
    <table class="kv fields">
      <tbody>
        <xsl:for-each select="*[position() &lt;= 8]"><xsl:call-template name="kv-row"/></xsl:for-each>
        <xsl:for-each select="*[position() &gt; 8]">
          <tr>
            <th title="{name()}">
              <xsl:call-template name="label"><xsl:with-param name="name" select="name()"/></xsl:call-template>
              <xsl:choose>
                <xsl:when test="contains($daemon-keys, concat('|', name(), '|'))"> (reported by the task)</xsl:when>
                <xsl:otherwise> (end of task)</xsl:otherwise>
              </xsl:choose>
            </th>
            <xsl:call-template name="cell">
              <xsl:with-param name="name" select="name()"/>
              <xsl:with-param name="value" select="string(.)"/>
            </xsl:call-template>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>

  <xsl:template match="*" mode="body">
    <xsl:param name="level"/>
    <xsl:call-template name="identity"/>
    <xsl:call-template name="content"><xsl:with-param name="level" select="$level"/></xsl:call-template>
  </xsl:template>

  <!-- A nested section: a destination, a bay, a case. -->
  <xsl:template match="*" mode="sub">
    <xsl:param name="level"/>
    <xsl:param name="number"/>
    <div class="sub" data-section="{name()}">
      <xsl:variable name="text">
        <xsl:call-template name="label"><xsl:with-param name="name" select="name()"/></xsl:call-template>
        <xsl:choose>
          <xsl:when test="self::Destination">
            <xsl:text> </xsl:text><xsl:value-of select="$number"/>
            <xsl:if test="normalize-space(@Path)"><xsl:text>: </xsl:text><span dir="ltr"><xsl:value-of select="@Path"/></span></xsl:if>
          </xsl:when>
          <xsl:when test="self::Drive and normalize-space(@Bay)"><xsl:text> in bay </xsl:text><span dir="ltr"><xsl:value-of select="@Bay"/></span></xsl:when>
          <xsl:when test="normalize-space(@Name)"><xsl:text>: </xsl:text><span dir="ltr"><xsl:value-of select="@Name"/></span></xsl:when>
          <xsl:otherwise><xsl:text> </xsl:text><xsl:value-of select="$number"/></xsl:otherwise>
        </xsl:choose>
      </xsl:variable>
      <xsl:choose>
        <xsl:when test="$level = 3">
          <h3 id="{concat('s', count(../preceding-sibling::*) + 1 + $section-base, '-', local-name(..), '.', $number)}" title="{name()}"><xsl:copy-of select="$text"/></h3>
        </xsl:when>
        <xsl:otherwise><h4 title="{name()}"><xsl:copy-of select="$text"/></h4></xsl:otherwise>
      </xsl:choose>
      <xsl:apply-templates select="." mode="body">
        <xsl:with-param name="level" select="$level + 1"/>
      </xsl:apply-templates>
    </div>
  </xsl:template>

  <!-- A bay of the bad-sector section: its facts, then its bad sectors in columns, runs of
       consecutive LBAs written as ranges. -->
  <xsl:template match="ErrorInfo/Drive" mode="body">
    <xsl:param name="level"/>
    <xsl:call-template name="identity"/>
    <xsl:variable name="lists" select="BadSects[not(@*) and not(*)]"/>
    <!-- Lines left out of the tree of a large report (see b:streaming). -->
    <xsl:variable name="spool" select="b:lines"/>
    <xsl:if test="$lists or $spool">
      <div class="scroll">
        <table class="grid lbas">
          <thead><tr><th colspan="8" title="BadSects">Bad sectors (LBA; a–b is a run of consecutive sectors)</th></tr></thead>
          <tbody>
            <xsl:choose>
              <xsl:when test="$spool"><xsl:processing-instruction name="dax-rows"><xsl:value-of select="$spool/@n"/></xsl:processing-instruction></xsl:when>
              <xsl:otherwise><xsl:call-template name="lba-rows"><xsl:with-param name="lists" select="$lists"/></xsl:call-template></xsl:otherwise>
            </xsl:choose>
          </tbody>
        </table>
      </div>
    </xsl:if>
    <xsl:call-template name="content">
      <xsl:with-param name="level" select="$level"/>
      <xsl:with-param name="children" select="*[not(self::BadSects and not(@*) and not(*))]"/>
    </xsl:call-template>
  </xsl:template>

  <!-- Bad-sector lines as rows of eight runs. A bay's LBAs are the tokens of its lines in order,
       so a run goes on from one line to the next when the next starts one past where the run
       ends. Rendered in batches, a batch starts with the runs the one before left over (carry)
       and, unless it is the last, leaves as a b:carry element its own incomplete last row and,
       always, its last run, which the next batch may still continue. -->
  <xsl:template name="lba-rows">
    <xsl:param name="lists"/>
    <xsl:param name="carry" select="/.."/>
    <xsl:param name="last" select="true()"/>
    <xsl:variable name="items-rtf">
      <xsl:copy-of select="$carry"/>
      <xsl:for-each select="$lists">
        <xsl:call-template name="lba-runs"><xsl:with-param name="tokens" select="str:tokenize(string(.), ', ;')"/></xsl:call-template>
      </xsl:for-each>
    </xsl:variable>
    <!-- Each line's runs merged: a run that goes on from the one before is left out, and the
         last of the runs it merges writes its end as an e right after the first. -->
    <xsl:variable name="runs-rtf">
      <xsl:for-each select="exsl:node-set($items-rtf)/r">
        <xsl:variable name="joins" select="number(substring-before(., ' ')) = number(substring-after(preceding-sibling::r[1], ' ')) + 1"/>
        <xsl:choose>
          <xsl:when test="not($joins)"><xsl:copy-of select="."/></xsl:when>
          <xsl:when test="not(number(substring-before(following-sibling::r[1], ' ')) = number(substring-after(., ' ')) + 1)"><e><xsl:value-of select="substring-after(., ' ')"/></e></xsl:when>
        </xsl:choose>
      </xsl:for-each>
    </xsl:variable>
    <xsl:variable name="items" select="exsl:node-set($runs-rtf)/r"/>
    <xsl:variable name="open" select="count($items) - number(not($last) and count($items) &gt; 0)"/>
    <xsl:variable name="whole" select="$open - $open mod 8"/>
    <xsl:for-each select="$items[position() mod 8 = 1][$last or position() * 8 &lt;= $whole]">
      <tr>
        <td><xsl:apply-templates select="." mode="lba-run"/></td>
        <td><xsl:apply-templates select="following-sibling::r[1]" mode="lba-run"/></td>
        <td><xsl:apply-templates select="following-sibling::r[2]" mode="lba-run"/></td>
        <td><xsl:apply-templates select="following-sibling::r[3]" mode="lba-run"/></td>
        <td><xsl:apply-templates select="following-sibling::r[4]" mode="lba-run"/></td>
        <td><xsl:apply-templates select="following-sibling::r[5]" mode="lba-run"/></td>
        <td><xsl:apply-templates select="following-sibling::r[6]" mode="lba-run"/></td>
        <td><xsl:apply-templates select="following-sibling::r[7]" mode="lba-run"/></td>
      </tr>
    </xsl:for-each>
    <xsl:if test="not($last) and count($items) &gt; $whole">
      <b:carry>
        <xsl:for-each select="$items[position() &gt; $whole]">
          <xsl:variable name="next" select="following-sibling::*[1]"/>
          <xsl:variable name="end" select="$next/self::e"/>
          <xsl:choose>
            <xsl:when test="$end"><r><xsl:value-of select="concat(substring-before(., ' '), ' ', $end)"/></r></xsl:when>
            <xsl:otherwise><xsl:copy-of select="."/></xsl:otherwise>
          </xsl:choose>
        </xsl:for-each>
      </b:carry>
    </xsl:if>
  </xsl:template>

  <!-- A run as the grid writes it: "first–last", or its first token alone. -->
  <xsl:template match="r" mode="lba-run">
    <xsl:choose>
      <xsl:when test="contains(., ' ')">
        <xsl:variable name="a" select="substring-before(., ' ')"/>
        <!-- (a literal [1] last in its step: libxml2 then looks no further than one node) -->
        <xsl:variable name="next" select="following-sibling::*[1]"/>
        <xsl:variable name="e" select="$next/self::e"/>
        <xsl:value-of select="$a"/>
        <xsl:variable name="last">
          <xsl:choose>
            <xsl:when test="$e"><xsl:value-of select="$e"/></xsl:when>
            <xsl:otherwise><xsl:value-of select="substring-after(., ' ')"/></xsl:otherwise>
          </xsl:choose>
        </xsl:variable>
        <xsl:if test="number($last) != number($a)"><xsl:value-of select="concat('–', $last)"/></xsl:if>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The tokens of one line as runs: a run starts at each token that does not follow its
       predecessor by one, and ends where the next run starts; written "first last" (its first
       token as it stands, its last LBA), a token that is no number as it stands. -->
  <xsl:template name="lba-runs">
    <xsl:param name="tokens"/>
    <xsl:for-each select="$tokens">
      <xsl:variable name="n" select="number(.)"/>
      <xsl:variable name="prev" select="number(preceding-sibling::*[1])"/>
      <xsl:if test="not($n = $prev + 1) or string($n) = 'NaN'">
        <r>
          <xsl:value-of select="."/>
          <xsl:if test="string($n) != 'NaN'">
            <xsl:text> </xsl:text>
            <xsl:call-template name="run-end">
              <xsl:with-param name="node" select="following-sibling::*[1]"/>
              <xsl:with-param name="last" select="$n"/>
            </xsl:call-template>
          </xsl:if>
        </r>
      </xsl:if>
    </xsl:for-each>
  </xsl:template>

  <!-- Walks a run (at most one line's tokens deep) and writes its last LBA. -->
  <xsl:template name="run-end">
    <xsl:param name="node"/>
    <xsl:param name="last"/>
    <xsl:choose>
      <xsl:when test="$node and number($node) = $last + 1">
        <xsl:call-template name="run-end">
          <xsl:with-param name="node" select="$node/following-sibling::*[1]"/>
          <xsl:with-param name="last" select="$last + 1"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$last"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The attributes of an element that heads a section, as a label/value table. -->
  <xsl:template name="identity">
    <xsl:if test="@*">
      <table class="kv identity">
        <tbody>
          <xsl:for-each select="@*">
            <xsl:call-template name="kv-row"/>
          </xsl:for-each>
        </tbody>
      </table>
    </xsl:if>
  </xsl:template>

  <!-- The content of a section: its text, its fields (a grid when its lines share their keys,
       else a label/value table), its records as one grid, then the nested sections, in document
       order within each kind. -->
  <xsl:template name="content">
    <xsl:param name="level"/>
    <xsl:param name="children" select="*"/>
    <!-- Records, or fields, left out of the tree of a large report (see b:streaming). -->
    <xsl:variable name="spool" select="b:rows"/>
    <xsl:variable name="spool-fields" select="b:fields"/>
    <xsl:variable name="kids" select="$children[not(self::b:rows or self::b:lines or self::b:fields)]"/>
    <xsl:variable name="fields" select="$kids[not(@*) and not(*)]"/>
    <xsl:variable name="records" select="$kids[@* and not(*)]"/>
    <xsl:variable name="nested" select="$kids[*] | $kids[self::Destination and not(*)][parent::SegmentInfo or parent::FileInfo] | $kids[self::Drive and not(*)][parent::ErrorInfo]"/>
    <xsl:for-each select="text()[normalize-space()]">
      <p class="text"><xsl:value-of select="normalize-space(.)"/></p>
    </xsl:for-each>
    <xsl:if test="$fields">
      <xsl:variable name="rows-rtf">
        <xsl:call-template name="flat-rows"><xsl:with-param name="kids" select="$fields"/></xsl:call-template>
      </xsl:variable>
      <xsl:variable name="rows" select="exsl:node-set($rows-rtf)/row"/>
      <xsl:choose>
        <xsl:when test="count($rows) &gt; 1">
          <xsl:call-template name="flat-grid"><xsl:with-param name="rows" select="$rows"/></xsl:call-template>
        </xsl:when>
        <xsl:otherwise>
          <table class="kv fields">
            <tbody>
              <xsl:for-each select="$fields"><xsl:call-template name="kv-row"/></xsl:for-each>
            </tbody>
          </table>
        </xsl:otherwise>
      </xsl:choose>
    </xsl:if>
    <!-- b:fields: a grid of lines (kind grid, its keys in cols) or a label/value table (kv) -->
    <xsl:for-each select="$spool-fields">
      <xsl:choose>
        <xsl:when test="@kind = 'grid'"><xsl:call-template name="flat-grid"><xsl:with-param name="spool" select="."/></xsl:call-template></xsl:when>
        <xsl:otherwise>
          <table class="kv fields">
            <tbody><xsl:processing-instruction name="dax-rows"><xsl:value-of select="@n"/></xsl:processing-instruction></tbody>
          </table>
        </xsl:otherwise>
      </xsl:choose>
    </xsl:for-each>
    <xsl:if test="$spool or $records[not(self::Destination and (parent::SegmentInfo or parent::FileInfo)) and not(self::Drive and parent::ErrorInfo)]">
      <xsl:call-template name="records">
        <xsl:with-param name="rows" select="$records[not(self::Destination and (parent::SegmentInfo or parent::FileInfo)) and not(self::Drive and parent::ErrorInfo)]"/>
        <xsl:with-param name="spool" select="$spool"/>
      </xsl:call-template>
    </xsl:if>
    <xsl:for-each select="$nested">
      <xsl:apply-templates select="." mode="sub">
        <xsl:with-param name="level" select="$level"/>
        <xsl:with-param name="number" select="position()"/>
      </xsl:apply-templates>
    </xsl:for-each>
    <xsl:if test="not($kids) and not($spool) and not($spool-fields) and not(text()[normalize-space()]) and not(@*)">
      <p class="note">Empty.</p>
    </xsl:if>
  </xsl:template>

  <!-- Fields written one element per key (a group without record element) split back into the
       lines they came from: a line starts at each repetition of the first key. Rows are made
       only when every line has the same keys in the same order, at most 16 of them; each cell
       is reached by a literal [n] step, which libxml2 answers without scanning siblings. -->
  <xsl:template name="flat-rows">
    <xsl:param name="kids" select="*[not(@*) and not(*)]"/>
    <xsl:param name="limit" select="count($kids)"/>
    <!-- (a large report's outline holds only the first fields of a group, which hold the
         first lines, and counts the others) -->
    <xsl:variable name="n" select="count($kids) + sum(@b:left)"/>
    <xsl:variable name="n1" select="name($kids[1])"/>
    <xsl:variable name="second" select="$kids[1]/following-sibling::*[name() = $n1][1]"/>
    <xsl:variable name="k" select="count($second/preceding-sibling::*) - count($kids[1]/preceding-sibling::*) + $n * not($second)"/>
    <xsl:if test="$k &gt; 0 and $k &lt;= 16 and $n mod $k = 0">
      <xsl:variable name="sig"><xsl:for-each select="$kids[1]"><xsl:call-template name="row-sig"><xsl:with-param name="k" select="$k"/></xsl:call-template></xsl:for-each></xsl:variable>
      <xsl:variable name="starts" select="$kids[position() mod $k = 1 or $k = 1][position() &lt;= $limit]"/>
      <xsl:variable name="bad">
        <xsl:for-each select="$starts">
          <xsl:variable name="s"><xsl:call-template name="row-sig"><xsl:with-param name="k" select="$k"/></xsl:call-template></xsl:variable>
          <xsl:if test="$s != $sig">x</xsl:if>
        </xsl:for-each>
      </xsl:variable>
      <xsl:if test="$bad = ''">
        <xsl:for-each select="$starts">
          <row>
            <c n="{name()}"><xsl:value-of select="."/></c>
            <xsl:if test="$k &gt; 1"><xsl:for-each select="following-sibling::*[1]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 2"><xsl:for-each select="following-sibling::*[2]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 3"><xsl:for-each select="following-sibling::*[3]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 4"><xsl:for-each select="following-sibling::*[4]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 5"><xsl:for-each select="following-sibling::*[5]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 6"><xsl:for-each select="following-sibling::*[6]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 7"><xsl:for-each select="following-sibling::*[7]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 8"><xsl:for-each select="following-sibling::*[8]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 9"><xsl:for-each select="following-sibling::*[9]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 10"><xsl:for-each select="following-sibling::*[10]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 11"><xsl:for-each select="following-sibling::*[11]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 12"><xsl:for-each select="following-sibling::*[12]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 13"><xsl:for-each select="following-sibling::*[13]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 14"><xsl:for-each select="following-sibling::*[14]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
            <xsl:if test="$k &gt; 15"><xsl:for-each select="following-sibling::*[15]"><c n="{name()}"><xsl:value-of select="."/></c></xsl:for-each></xsl:if>
          </row>
        </xsl:for-each>
      </xsl:if>
    </xsl:if>
  </xsl:template>

  <!-- The key names of the k fields from here: "|a|b|c|". -->
  <xsl:template name="row-sig">
    <xsl:param name="k"/>
    <xsl:value-of select="concat('|', name(), '|')"/>
    <xsl:if test="$k &gt; 1"><xsl:value-of select="concat(name(following-sibling::*[1]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 2"><xsl:value-of select="concat(name(following-sibling::*[2]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 3"><xsl:value-of select="concat(name(following-sibling::*[3]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 4"><xsl:value-of select="concat(name(following-sibling::*[4]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 5"><xsl:value-of select="concat(name(following-sibling::*[5]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 6"><xsl:value-of select="concat(name(following-sibling::*[6]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 7"><xsl:value-of select="concat(name(following-sibling::*[7]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 8"><xsl:value-of select="concat(name(following-sibling::*[8]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 9"><xsl:value-of select="concat(name(following-sibling::*[9]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 10"><xsl:value-of select="concat(name(following-sibling::*[10]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 11"><xsl:value-of select="concat(name(following-sibling::*[11]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 12"><xsl:value-of select="concat(name(following-sibling::*[12]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 13"><xsl:value-of select="concat(name(following-sibling::*[13]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 14"><xsl:value-of select="concat(name(following-sibling::*[14]), '|')"/></xsl:if>
    <xsl:if test="$k &gt; 15"><xsl:value-of select="concat(name(following-sibling::*[15]), '|')"/></xsl:if>
  </xsl:template>

  <!-- Lines made by flat-rows as a grid: one column per key. -->
  <xsl:template name="flat-grid">
    <xsl:param name="rows" select="/.."/>
    <!-- A b:fields element: the lines are rendered in batches elsewhere; it names their keys. -->
    <xsl:param name="spool" select="/.."/>
    <div class="scroll">
      <table class="grid">
        <thead>
          <tr>
            <xsl:for-each select="$rows[1]/c/@n | str:tokenize($spool/@cols, ' ')">
              <th title="{.}"><xsl:call-template name="label"><xsl:with-param name="name" select="string(.)"/></xsl:call-template></th>
            </xsl:for-each>
          </tr>
        </thead>
        <tbody>
          <xsl:choose>
            <xsl:when test="$spool"><xsl:processing-instruction name="dax-rows"><xsl:value-of select="$spool/@n"/></xsl:processing-instruction></xsl:when>
            <xsl:otherwise><xsl:call-template name="flat-grid-rows"><xsl:with-param name="rows" select="$rows"/></xsl:call-template></xsl:otherwise>
          </xsl:choose>
        </tbody>
      </table>
    </div>
  </xsl:template>

  <!-- The rows of a grid of lines. -->
  <xsl:template name="flat-grid-rows">
    <xsl:param name="rows"/>
    <!-- Each column's kind, one letter per column: x plain, c count, b bytes, i left to right,
         h hash. -->
    <xsl:variable name="kinds">
      <xsl:for-each select="$rows[1]/c">
        <xsl:value-of select="substring('xcbih', 1 + contains($count-keys, concat('|', @n, '|')) + 2 * contains($byte-keys, concat('|', @n, '|')) + 3 * contains($ltr-keys, concat('|', @n, '|')) + 4 * contains($hash-keys, concat('|', @n, '|')), 1)"/>
      </xsl:for-each>
    </xsl:variable>
    <xsl:for-each select="$rows">
      <tr>
        <xsl:for-each select="c">
          <xsl:variable name="t" select="substring($kinds, position(), 1)"/>
          <xsl:choose>
            <xsl:when test="$t = 'h'"><td><xsl:if test=". != ''"><code class="hash" dir="ltr"><xsl:value-of select="."/></code></xsl:if></td></xsl:when>
            <xsl:when test="$t = 'i' and string-length(.) &lt;= 40 and not(contains(., '/'))"><td dir="ltr"><xsl:value-of select="."/></td></xsl:when>
            <xsl:when test="string-length(.) &lt;= 40 and ($t = 'x' or not(number(.) = number(.)) and $t != 'i')"><td><xsl:value-of select="."/></td></xsl:when>
            <xsl:when test="$t = 'c' and string-length(.) &lt;= 15 and not(starts-with(., '0')) and number(.) = number(.) and not(contains(., '.') or contains(., '-') or contains(., ' ') or contains(., '&#9;') or contains(., '&#10;') or contains(., '&#13;'))">
              <td class="num"><xsl:value-of select="concat(substring(., 1, ((string-length(.) - 1) mod 3) + 1), substring(',', 1, string-length(.) &gt; 3), substring(., ((string-length(.) - 1) mod 3) + 2, 3), substring(',', 1, string-length(.) &gt; 6), substring(., ((string-length(.) - 1) mod 3) + 5, 3), substring(',', 1, string-length(.) &gt; 9), substring(., ((string-length(.) - 1) mod 3) + 8, 3), substring(',', 1, string-length(.) &gt; 12), substring(., ((string-length(.) - 1) mod 3) + 11, 3))"/></td>
            </xsl:when>
            <xsl:otherwise>
              <xsl:call-template name="cell">
                <xsl:with-param name="name" select="string(@n)"/>
                <xsl:with-param name="value" select="string(.)"/>
              </xsl:call-template>
            </xsl:otherwise>
          </xsl:choose>
        </xsl:for-each>
      </tr>
    </xsl:for-each>
  </xsl:template>

  <!-- Records as rows: one column per attribute name, the union of the names in order of first
       appearance. set:distinct keeps the first node of each name through a hash table, so this
       stays linear in the number of attributes. -->
  <xsl:template name="records">
    <xsl:param name="rows"/>
    <!-- A b:rows element: the records themselves are rendered in batches elsewhere; it names
         their columns and says whether they are mixed and hold text. -->
    <xsl:param name="spool" select="/.."/>
    <!-- The first row's names, then any name a later row adds (usually none): only those are
         copied into the name list, not one entry per cell. -->
    <xsl:variable name="first-sig">
      <xsl:text>|</xsl:text>
      <xsl:for-each select="$rows[1]/@*"><xsl:value-of select="concat(name(), '|')"/></xsl:for-each>
    </xsl:variable>
    <xsl:variable name="names">
      <xsl:choose>
        <xsl:when test="$spool"><xsl:call-template name="column-list"><xsl:with-param name="names" select="str:tokenize($spool/@cols, ' ')"/></xsl:call-template></xsl:when>
        <xsl:otherwise><xsl:call-template name="column-list"><xsl:with-param name="names" select="$rows[1]/@* | $rows/@*[not(contains($first-sig, concat('|', name(), '|')))]"/></xsl:call-template></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="cols" select="set:distinct(exsl:node-set($names)/n)"/>
    <xsl:variable name="first-name" select="name($rows[1])"/>
    <xsl:variable name="mixed" select="$spool/@mixed = 'yes' or $rows[name() != $first-name]"/>
    <xsl:variable name="texts" select="$spool/@texts = 'yes' or $rows[normalize-space()]"/>
    <xsl:choose>
      <!-- A few records with many fields (drives) read better one label/value table each than
           as a grid wider than the page. -->
      <xsl:when test="count($cols) &gt; 9 and count($rows) &lt;= 20 and not($spool)">
        <xsl:for-each select="$rows">
          <div class="record" data-section="{name()}">
            <h4 title="{name()}">
              <xsl:call-template name="label"><xsl:with-param name="name" select="name()"/></xsl:call-template>
              <xsl:choose>
                <xsl:when test="normalize-space(@Bay)"><xsl:text> in bay </xsl:text><xsl:value-of select="@Bay"/></xsl:when>
                <xsl:otherwise><xsl:text> </xsl:text><xsl:value-of select="position()"/></xsl:otherwise>
              </xsl:choose>
              <xsl:if test="normalize-space(@Role)"><xsl:text> (</xsl:text><xsl:value-of select="@Role"/><xsl:text>)</xsl:text></xsl:if>
            </h4>
            <table class="kv">
              <tbody>
                <xsl:for-each select="@*"><xsl:call-template name="kv-row"/></xsl:for-each>
                <xsl:if test="normalize-space()"><tr><th>Text</th><td class="w"><xsl:value-of select="."/></td></tr></xsl:if>
              </tbody>
            </table>
          </div>
        </xsl:for-each>
      </xsl:when>
      <xsl:otherwise>
    <div class="scroll">
      <table class="grid">
        <thead>
          <tr>
            <xsl:if test="$mixed"><th>Record</th></xsl:if>
            <xsl:for-each select="$cols">
              <th title="{.}"><xsl:call-template name="label"><xsl:with-param name="name" select="string(.)"/></xsl:call-template></th>
            </xsl:for-each>
            <xsl:if test="$texts"><th>Text</th></xsl:if>
          </tr>
        </thead>
        <tbody>
          <xsl:choose>
            <xsl:when test="$spool"><xsl:processing-instruction name="dax-rows"><xsl:value-of select="$spool/@n"/></xsl:processing-instruction></xsl:when>
            <xsl:otherwise>
              <xsl:call-template name="record-rows">
                <xsl:with-param name="rows" select="$rows"/>
                <xsl:with-param name="cols" select="$cols"/>
                <xsl:with-param name="mixed" select="$mixed"/>
                <xsl:with-param name="texts" select="$texts"/>
              </xsl:call-template>
            </xsl:otherwise>
          </xsl:choose>
        </tbody>
      </table>
    </div>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- Column names as n elements, each with its kind (x plain, c count, b bytes, i left to
       right, h hash). -->
  <xsl:template name="column-list">
    <xsl:param name="names"/>
    <xsl:for-each select="$names">
      <!-- attribute nodes, or tokens that hold the names -->
      <xsl:variable name="name">
        <xsl:choose>
          <xsl:when test="self::*"><xsl:value-of select="."/></xsl:when>
          <xsl:otherwise><xsl:value-of select="name()"/></xsl:otherwise>
        </xsl:choose>
      </xsl:variable>
      <n t="{substring('xcbih', 1 + contains($count-keys, concat('|', $name, '|')) + 2 * contains($byte-keys, concat('|', $name, '|')) + 3 * contains($ltr-keys, concat('|', $name, '|')) + 4 * contains($hash-keys, concat('|', $name, '|')), 1)}"><xsl:value-of select="$name"/></n>
    </xsl:for-each>
  </xsl:template>

  <!-- The rows of a records grid: cols from column-list; mixed adds the record's name first,
       texts its text last. -->
  <xsl:template name="record-rows">
    <xsl:param name="rows"/>
    <xsl:param name="cols"/>
    <xsl:param name="mixed"/>
    <xsl:param name="texts"/>
    <!-- Whether every row's attributes are the first columns in their order (a record cut
         short, or whole), as the renderer of a large report tells of a run: then each row is
         read attribute by attribute, its other cells empty. Else each column's attribute is
         looked up by name, which costs the row's width for each cell. -->
    <xsl:param name="in-order" select="false()"/>
    <xsl:variable name="kinds"><xsl:for-each select="$cols"><xsl:value-of select="@t"/></xsl:for-each></xsl:variable>
    <xsl:for-each select="$rows">
      <xsl:variable name="row" select="."/>
      <tr>
        <xsl:if test="$mixed"><td title="{name()}"><xsl:call-template name="label"><xsl:with-param name="name" select="name()"/></xsl:call-template></td></xsl:if>
        <xsl:choose>
          <xsl:when test="$in-order">
            <xsl:for-each select="@*">
              <xsl:call-template name="record-cell">
                <xsl:with-param name="t" select="substring($kinds, position(), 1)"/>
                <xsl:with-param name="v" select="string(.)"/>
                <xsl:with-param name="name" select="name()"/>
              </xsl:call-template>
            </xsl:for-each>
            <!-- (the columns the row does not reach, empty) -->
            <xsl:for-each select="$cols[position() &gt; count($row/@*)]">
              <xsl:call-template name="record-cell"><xsl:with-param name="t" select="string(@t)"/></xsl:call-template>
            </xsl:for-each>
          </xsl:when>
          <xsl:otherwise>
            <xsl:for-each select="$cols">
              <xsl:call-template name="record-cell">
                <xsl:with-param name="t" select="string(@t)"/>
                <xsl:with-param name="v" select="string($row/@*[name() = current()])"/>
                <xsl:with-param name="name" select="string(.)"/>
              </xsl:call-template>
            </xsl:for-each>
          </xsl:otherwise>
        </xsl:choose>
        <xsl:if test="$texts"><td class="w"><xsl:value-of select="."/></td></xsl:if>
      </tr>
    </xsl:for-each>
  </xsl:template>

  <!-- A cell of a records grid: the common cases here, by the column's kind t (x plain, c count,
       b bytes), the others through the cell template. -->
  <xsl:template name="record-cell">
    <xsl:param name="t"/>
    <xsl:param name="v" select="''"/>
    <xsl:param name="name" select="''"/>
    <xsl:choose>
      <xsl:when test="$t = 'h'"><td><xsl:if test="$v != ''"><code class="hash" dir="ltr"><xsl:value-of select="$v"/></code></xsl:if></td></xsl:when>
      <xsl:when test="$t = 'i' and string-length($v) &lt;= 40 and not(contains($v, '/'))"><td dir="ltr"><xsl:value-of select="$v"/></td></xsl:when>
      <xsl:when test="string-length($v) &lt;= 40 and ($t = 'x' or not(number($v) = number($v)) and $t != 'i')"><td><xsl:value-of select="$v"/></td></xsl:when>
      <xsl:when test="$t = 'c' and string-length($v) &lt;= 15 and not(starts-with($v, '0')) and number($v) = number($v) and not(contains($v, '.') or contains($v, '-') or contains($v, ' ') or contains($v, '&#9;') or contains($v, '&#10;') or contains($v, '&#13;'))">
        <td class="num"><xsl:value-of select="concat(substring($v, 1, ((string-length($v) - 1) mod 3) + 1), substring(',', 1, string-length($v) &gt; 3), substring($v, ((string-length($v) - 1) mod 3) + 2, 3), substring(',', 1, string-length($v) &gt; 6), substring($v, ((string-length($v) - 1) mod 3) + 5, 3), substring(',', 1, string-length($v) &gt; 9), substring($v, ((string-length($v) - 1) mod 3) + 8, 3), substring(',', 1, string-length($v) &gt; 12), substring($v, ((string-length($v) - 1) mod 3) + 11, 3))"/></td>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="cell">
          <xsl:with-param name="name" select="$name"/>
          <xsl:with-param name="value" select="$v"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- ================================================================= labels and values -->

  <xsl:template name="label">
    <xsl:param name="name"/>
    <xsl:param name="group" select="false()"/>
    <xsl:variable name="word">
      <xsl:for-each select="$labels">
        <xsl:choose>
          <xsl:when test="$group and key('group-label', $name)"><xsl:value-of select="key('group-label', $name)"/></xsl:when>
          <xsl:when test="key('label', $name)"><xsl:value-of select="key('label', $name)"/></xsl:when>
          <xsl:otherwise><xsl:value-of select="key('group-label', $name)"/></xsl:otherwise>
        </xsl:choose>
      </xsl:for-each>
    </xsl:variable>
    <xsl:choose>
      <xsl:when test="$word != ''"><xsl:value-of select="$word"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="$name"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- One label/value row for the current element or attribute. -->
  <xsl:template name="kv-row">
    <tr>
      <th title="{name()}">
        <xsl:call-template name="label"><xsl:with-param name="name" select="name()"/></xsl:call-template>
        <!-- Of the durations, only the daemon's own last line is not the task's word. -->
        <xsl:if test="self::*[parent::Operation][contains($daemon-keys, concat('|', name(), '|'))] and not($has-end and count(. | $last-op) = 1)"> (reported by the task)</xsl:if>
      </th>
      <xsl:call-template name="cell">
        <xsl:with-param name="name" select="name()"/>
        <xsl:with-param name="value" select="string(.)"/>
      </xsl:call-template>
    </tr>
  </xsl:template>

  <!-- A value cell: byte counts with separators and a decimal size, counts with separators.
       Cells keep their value on one line (a token is never broken); a value with spaces or a
       very long one gets class "w" and may wrap, at spaces first. One text node per cell where
       possible: a large report has hundreds of thousands of cells. -->
  <xsl:template name="cell">
    <xsl:param name="name"/>
    <xsl:param name="value"/>
    <xsl:variable name="digits" select="string-length($value) &lt;= 15 and number($value) = number($value) and not(contains($value, '.') or contains($value, '-') or contains($value, ' ') or contains($value, '&#9;') or contains($value, '&#10;') or contains($value, '&#13;'))"/>
    <xsl:variable name="ltr" select="contains($ltr-keys, concat('|', $name, '|'))"/>
    <xsl:choose>
      <xsl:when test="contains($hash-keys, concat('|', $name, '|')) and not(contains($value, ' '))">
        <td><xsl:if test="$value != ''"><code class="hash" dir="ltr"><xsl:value-of select="$value"/></code></xsl:if></td>
      </xsl:when>
      <!-- A path with right-to-left names: each name isolated on its own, so that the path
           still reads from its root, however its names are written. -->
      <xsl:when test="$ltr and contains($value, '/') and function-available('x:has-rtl') and x:has-rtl($value)">
        <td class="w" dir="ltr"><xsl:call-template name="isolated-path"><xsl:with-param name="text" select="$value"/></xsl:call-template></td>
      </xsl:when>
      <xsl:when test="$ltr and string-length($value) &lt;= 40 or $ltr and not(contains($value, ' ')) and string-length($value) &lt;= 130">
        <td dir="ltr"><xsl:value-of select="$value"/></td>
      </xsl:when>
      <xsl:when test="$ltr"><td class="w" dir="ltr"><xsl:call-template name="breakable"><xsl:with-param name="text" select="$value"/></xsl:call-template></td></xsl:when>
      <xsl:when test="$digits and contains($byte-keys, concat('|', $name, '|')) and (not(starts-with($value, '0')) or $value = '0')">
        <xsl:variable name="n" select="number($value)"/>
        <td class="num">
          <xsl:choose>
            <xsl:when test="$n &gt;= 1000">
              <!-- Decimal unit and hundredths of it, from expressions only: a result tree fragment
                   or format-number per cell costs more than the rest of the row. -->
              <xsl:variable name="e" select="3 + 3 * ($n &gt;= 1000000) + 3 * ($n &gt;= 1000000000) + 3 * ($n &gt;= 1000000000000) + 3 * ($n &gt;= 1000000000000000)"/>
              <xsl:variable name="h" select="round($n div substring('1000000000000000', 1, $e + 1) * 100)"/>
              <span class="unit"><xsl:value-of select="concat(floor($h div 100), '.', substring(string(100 + $h mod 100), 2), ' ', substring('kB MB GB TB PB', $e - 2, 2))"/></span>
              <xsl:value-of select="concat(' (', concat(substring($value, 1, ((string-length($value) - 1) mod 3) + 1), substring(',', 1, string-length($value) &gt; 3), substring($value, ((string-length($value) - 1) mod 3) + 2, 3), substring(',', 1, string-length($value) &gt; 6), substring($value, ((string-length($value) - 1) mod 3) + 5, 3), substring(',', 1, string-length($value) &gt; 9), substring($value, ((string-length($value) - 1) mod 3) + 8, 3), substring(',', 1, string-length($value) &gt; 12), substring($value, ((string-length($value) - 1) mod 3) + 11, 3)), ' bytes)')"/>
            </xsl:when>
            <xsl:otherwise><xsl:value-of select="concat($value, ' bytes')"/></xsl:otherwise>
          </xsl:choose>
        </td>
      </xsl:when>
      <xsl:when test="$digits and contains($count-keys, concat('|', $name, '|')) and not(starts-with($value, '0'))">
        <td class="num"><xsl:value-of select="concat(substring($value, 1, ((string-length($value) - 1) mod 3) + 1), substring(',', 1, string-length($value) &gt; 3), substring($value, ((string-length($value) - 1) mod 3) + 2, 3), substring(',', 1, string-length($value) &gt; 6), substring($value, ((string-length($value) - 1) mod 3) + 5, 3), substring(',', 1, string-length($value) &gt; 9), substring($value, ((string-length($value) - 1) mod 3) + 8, 3), substring(',', 1, string-length($value) &gt; 12), substring($value, ((string-length($value) - 1) mod 3) + 11, 3))"/></td>
      </xsl:when>
      <xsl:when test="$digits">
        <td class="num"><xsl:value-of select="$value"/></td>
      </xsl:when>
      <xsl:when test="string-length($value) &lt;= 40 or (not(contains($value, ' ')) and string-length($value) &lt;= 130)">
        <td><xsl:value-of select="$value"/></td>
      </xsl:when>
      <xsl:otherwise><td class="w"><xsl:call-template name="breakable"><xsl:with-param name="text" select="$value"/></xsl:call-template></td></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A path as its names, each isolated left to right in a bdi of its own between the slashes. -->
  <xsl:template name="isolated-path">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '/')">
        <xsl:if test="substring-before($text, '/') != ''"><bdi dir="ltr"><xsl:value-of select="substring-before($text, '/')"/></bdi></xsl:if>
        <xsl:text>/</xsl:text>
        <xsl:call-template name="isolated-path"><xsl:with-param name="text" select="substring-after($text, '/')"/></xsl:call-template>
      </xsl:when>
      <xsl:when test="$text != ''"><bdi dir="ltr"><xsl:value-of select="$text"/></bdi></xsl:when>
    </xsl:choose>
  </xsl:template>

  <!-- A long value with a break opportunity (<wbr>, which adds no character) after each / - _
       and ".", so that a path too wide for its column breaks there first. Halving keeps the
       recursion depth at log(length) + 32 whatever the value holds. -->
  <xsl:template name="breakable">
    <xsl:param name="text"/>
    <xsl:variable name="len" select="string-length($text)"/>
    <xsl:choose>
      <xsl:when test="$len &gt; 32">
        <xsl:variable name="half" select="floor($len div 2)"/>
        <xsl:call-template name="breakable"><xsl:with-param name="text" select="substring($text, 1, $half)"/></xsl:call-template>
        <xsl:call-template name="breakable"><xsl:with-param name="text" select="substring($text, $half + 1)"/></xsl:call-template>
      </xsl:when>
      <xsl:when test="translate($text, '/-_.', '') = $text"><xsl:value-of select="$text"/></xsl:when>
      <xsl:otherwise>
        <xsl:variable name="head" select="substring-before(translate($text, '/-_.', '////'), '/')"/>
        <xsl:value-of select="substring($text, 1, string-length($head) + 1)"/>
        <wbr/>
        <xsl:call-template name="breakable"><xsl:with-param name="text" select="substring($text, string-length($head) + 2)"/></xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- ====================================================================== signature -->

  <xsl:template name="signature">
    <xsl:variable name="name">
      <xsl:choose>
        <xsl:when test="$report-name != ''"><xsl:value-of select="$report-name"/></xsl:when>
        <xsl:otherwise>REPORT</xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <section class="group signature" data-section="signature">
      <h2 id="signature">Signature</h2>
      <table class="kv software">
        <tbody><xsl:call-template name="report-software-row"/></tbody>
      </table>
      <xsl:choose>
        <xsl:when test="$signature-state = 'signed'">
          <table class="kv">
            <tbody>
              <tr><th title="MD5SUM">MD5 of this report</th><td><code class="hash nw" dir="ltr"><xsl:value-of select="$signature-md5"/></code></td></tr>
              <tr><th title="{$name}_sign.xml">Signature file</th><td class="nw"><xsl:value-of select="concat($name, '_sign.xml')"/></td></tr>
              <tr><th title="PublicKey">Public key SHA-256 fingerprint</th><td><code class="hash nw" dir="ltr"><xsl:value-of select="$signature-key-sha256"/></code></td></tr>
              <tr><th title="{$name}.sha256">SHA-256 manifest</th><td class="nw"><xsl:value-of select="concat($name, '.sha256')"/></td></tr>
              <tr><th title="{$name}.sha256.sig">Manifest signature</th><td class="nw"><xsl:value-of select="concat($name, '.sha256.sig')"/></td></tr>
            </tbody>
          </table>
        </xsl:when>
        <xsl:when test="$signature-state = 'invalid'">
          <div class="banner">The signature file beside this report cannot be read: this report is not signed.</div>
        </xsl:when>
        <xsl:otherwise>
          <p>This report is not signed.</p>
        </xsl:otherwise>
      </xsl:choose>
      <!-- With a time-stamping authority the daemon notes before the root element that a token is
           requested over the report's ledger line, which is only made after the report. -->
      <xsl:variable name="time-stamp" select="/processing-instruction('daxaudit-time-stamp')"/>
      <xsl:if test="$time-stamp">
        <xsl:variable name="tsa" select="substring-before(substring-after($time-stamp, 'tsa=&quot;'), '&quot;')"/>
        <table class="kv" data-section="time-stamp">
          <tbody>
            <tr><th title="{$name}.tsr">Time-stamp token</th><td class="w"><xsl:value-of select="concat($name, '.tsr')"/><xsl:text>, an RFC 3161 token over this report's ledger line (</xsl:text><xsl:value-of select="concat($name, '.ledger')"/><xsl:text>), requested from the time-stamping authority at </xsl:text><code dir="ltr"><xsl:value-of select="$tsa"/></code><xsl:text> when the report was finished</xsl:text></td></tr>
          </tbody>
        </table>
      </xsl:if>
      <p>The report files can be checked without this unit's software. In the directory that holds them,
        with the unit's public key in unit_pub.pem (its SHA-256 fingerprint, printed by
        <code>openssl pkey -pubin -in unit_pub.pem -outform DER | sha256sum</code>, must be the one above):</p>
      <pre><xsl:value-of select="concat('sha256sum -c ', $name, '.sha256')"/></pre>
      <pre><xsl:value-of select="concat('openssl dgst -sha256 -verify unit_pub.pem -signature ', $name, '.sha256.sig ', $name, '.sha256')"/></pre>
      <xsl:if test="$time-stamp">
        <pre><xsl:value-of select="concat('openssl ts -verify -data ', $name, '.ledger -in ', $name, '.tsr -CAfile TSA-CA.pem')"/></pre>
      </xsl:if>
      <p>The first checks every file against the manifest, the second that the manifest was signed with that key.
        <xsl:if test="$time-stamp">With the time-stamping authority's CA certificate in TSA-CA.pem, the third checks the token
          over the ledger line, whose fourth field is the SHA-256 of the manifest the unit made for this report in its report area; a token that came late is
          beside the report once the authority answered. </xsl:if>
        With the unit's tools: <code><xsl:value-of select="concat('daxaudit verify ', $name, '.xml --pubkey unit_pub.pem')"/><xsl:if test="$time-stamp"> --tsa-ca TSA-CA.pem</xsl:if></code>.</p>
    </section>
  </xsl:template>
</xsl:stylesheet>
