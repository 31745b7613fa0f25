#!/usr/bin/env python3
"""Makes the LibreOffice fixtures of the PDF corpus test from their text files.

Each NAME.txt holds a document, set in LibreOffice's own paragraph, footnote and footer styles
(12-point body, 10-point notes under a separator, the page number in the footer): a first line "# Title", then one paragraph a line; "## Heading"
is a heading, and "[[...]]" right after a word is a footnote on that word. It is written as a flat
ODT document in a temporary folder and converted by LibreOffice (`soffice --headless --convert-to
pdf`) into NAME.pdf beside the text. The PDFs are committed: the tests do not need LibreOffice.
"""
import html
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls>
 <style:font-face style:name="DejaVu Serif" svg:font-family="'DejaVu Serif'" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"/>
</office:font-face-decls>
<office:styles>
 <style:default-style style:family="paragraph">
  <style:text-properties style:font-name="DejaVu Serif" fo:font-size="12pt" fo:language="en" fo:country="GB"/>
 </style:default-style>
 <style:style style:name="Standard" style:family="paragraph">
  <style:paragraph-properties fo:margin-bottom="0.2cm"/>
 </style:style>
 <style:style style:name="Title" style:family="paragraph">
  <style:paragraph-properties fo:text-align="center" fo:margin-bottom="0.5cm"/>
  <style:text-properties fo:font-size="18pt" fo:font-weight="bold"/>
 </style:style>
 <style:style style:name="Heading" style:family="paragraph">
  <style:paragraph-properties fo:margin-top="0.4cm" fo:margin-bottom="0.2cm"/>
  <style:text-properties fo:font-size="14pt" fo:font-weight="bold"/>
 </style:style>
</office:styles>
<office:automatic-styles>
 <style:page-layout style:name="Letter">
  <style:page-layout-properties fo:page-width="8.5in" fo:page-height="11in" fo:margin-top="1in"
   fo:margin-bottom="0.6in" fo:margin-left="1in" fo:margin-right="1in"/>
  <style:footer-style><style:header-footer-properties fo:min-height="0.4in"/></style:footer-style>
 </style:page-layout>
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="Letter">
 <style:footer><text:p text:style-name="Footer">Page <text:page-number text:select-page="current"/></text:p></style:footer>
</style:master-page></office:master-styles>
<office:body><office:text>
"""


def paragraph(line: str, notes: list[int]) -> str:
    out, at = [], 0
    for m in re.finditer(r"\[\[(.*?)\]\]", line):
        out.append(html.escape(line[at:m.start()]))
        notes[0] += 1
        out.append(f'<text:note text:id="n{notes[0]}" text:note-class="footnote"><text:note-citation>{notes[0]}'
                   f'</text:note-citation><text:note-body><text:p text:style-name="Footnote">{html.escape(m.group(1))}'
                   '</text:p></text:note-body></text:note>')
        at = m.end()
    out.append(html.escape(line[at:]))
    return "".join(out)


def make(txt: Path) -> None:
    body, notes = [], [0]
    for line in txt.read_text(encoding="utf-8").splitlines():
        if not line.strip():
            continue
        if line.startswith("## "):
            body.append(f'<text:h text:style-name="Heading" text:outline-level="2">{html.escape(line[3:])}</text:h>')
        elif line.startswith("# "):
            body.append(f'<text:p text:style-name="Title">{html.escape(line[2:])}</text:p>')
        else:
            body.append(f'<text:p text:style-name="Standard">{paragraph(line, notes)}</text:p>')
    with tempfile.TemporaryDirectory() as tmp:
        fodt = Path(tmp) / (txt.stem + ".fodt")
        fodt.write_text(HEAD + "\n".join(body) + "\n</office:text></office:body></office:document>\n", encoding="utf-8")
        subprocess.run(["soffice", "--headless", "--convert-to", "pdf", "--outdir", str(txt.parent), str(fodt)], check=True)


if __name__ == "__main__":
    for name in sys.argv[1:] or [str(p) for p in Path(__file__).parent.glob("libreoffice-*.txt")]:
        make(Path(name))
