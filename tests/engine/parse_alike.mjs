// Reads each XHTML file given on the command line in Chromium twice, with its HTML parser and with
// its XML parser, and prints one JSON line: {"ok":true} or the first file whose trees differ.
import { readFileSync } from 'node:fs';
import { launchBrowser } from '../e2e/harness.mjs';

const files = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  for (const file of files) {
    const text = readFileSync(file, 'utf8');
    const result = await page.evaluate((src) => {
      // Element names, attributes and text; white-space-only text is layout and is left out.
      const dump = (node) => {
        if (node.nodeType === 3 || node.nodeType === 4) return node.data.trim() === '' ? '' : `#${node.data}`;
        if (node.nodeType !== 1) return '';
        const attrs = [...node.attributes].map((a) => `${a.name}=${a.value}`).sort().join(' ');
        const kids = [...node.childNodes].map(dump).filter((s) => s !== '').join(',');
        return `<${node.localName} ${attrs}>[${kids}]`;
      };
      const xml = new DOMParser().parseFromString(src, 'application/xhtml+xml');
      if (xml.getElementsByTagName('parsererror').length) return { same: false, why: 'not well-formed XML' };
      const html = new DOMParser().parseFromString(src, 'text/html');
      const a = dump(xml.documentElement);
      const b = dump(html.documentElement);
      if (a === b) return { same: true };
      let i = 0;
      while (i < a.length && a[i] === b[i]) ++i;
      return { same: false, why: `XML: …${a.slice(Math.max(0, i - 80), i + 80)}\nHTML: …${b.slice(Math.max(0, i - 80), i + 80)}` };
    }, text);
    if (!result.same) {
      console.log(JSON.stringify({ ok: false, file, why: result.why }));
      process.exit(0);
    }
  }
  console.log(JSON.stringify({ ok: true, files: files.length }));
} finally {
  await browser.close();
}
