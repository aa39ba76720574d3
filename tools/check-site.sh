#!/bin/sh
# CI check of the documentation site: builds it offline (tools/build-site.sh,
# which fails on any warning; TARVENIX_SITE_BUILT=1 checks the site/ already
# built), checks that every link inside it resolves and that the pages load
# nothing from other sites or file:// paths, and opens the home page,
# the reference index and the article in headless Chromium, which must
# render them (their DOM holds the expected headings) and take a screenshot
# of each into site-screenshots/, and every page holding mathematics
# (outlier_search's among them, whose screenshot is kept too), whose
# mathematics must be typeset and whose "On this page" box must list its
# sections. Prints one ok/FAILED line per check.
set -u
cd "$(dirname "$0")/.."
failed=0
say() { echo "check-site: $1"; }

if [ "${TARVENIX_SITE_BUILT:-0}" = 1 ] && [ -f site/index.html ]; then
  say "ok: using the site already built in site/"
elif sh tools/build-site.sh >site-build.log 2>&1; then
  say "ok: site built offline without warnings"
else
  tail -20 site-build.log
  say "FAILED: the site did not build (log: site-build.log)"
  exit 1
fi

if Rscript --vanilla tools/check-site-links.R site; then
  say "ok: every link inside the site resolves"
else
  say "FAILED: broken links inside the site"
  failed=1
fi

if Rscript --vanilla tools/check-site-offline.R site; then
  say "ok: the pages load nothing from other sites or file:// paths"
else
  say "FAILED: pages load scripts or styles from elsewhere"
  failed=1
fi

if ! command -v chromium >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      chromium chromium-driver >/dev/null
  fi
fi
if ! command -v chromium >/dev/null 2>&1; then
  say "FAILED: chromium is missing (Debian: apt-get install chromium chromium-driver)"
  exit 1
fi

shots=site-screenshots
rm -rf "$shots"
mkdir -p "$shots"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
# A fresh profile, no sandbox (CI runs as root), and nothing fetched but the
# page: no updates, sync or background requests.
browse() {
  timeout -k 5 120 chromium --headless --no-sandbox --disable-gpu --disable-quic \
    --no-first-run --disable-background-networking --disable-component-update \
    --disable-sync --user-data-dir="$profile" --window-size=1280,1400 \
    --hide-scrollbars --virtual-time-budget=5000 "$@" 2>/dev/null
}
site_url="file://$(pwd)/site"
for page in "home index.html tarvenix" \
            "reference reference/index.html Testing for outliers" \
            "article articles/tarvenix.html The single test on a shipped dataset"; do
  name=${page%% *}
  rest=${page#* }
  path=${rest%% *}
  heading=${rest#* }
  # One start of the browser gives both the DOM and the screenshot.
  dom=$(browse --dump-dom --screenshot="$shots/$name.png" "$site_url/$path")
  size=$(wc -c <"$shots/$name.png" 2>/dev/null || echo 0)
  if echo "$dom" | grep -q "$heading" && [ "$size" -gt 20000 ]; then
    say "ok: $path rendered in Chromium, screenshot $shots/$name.png ($size bytes)"
  else
    say "FAILED: $path: Chromium did not render it (heading \"$heading\" found: $(echo "$dom" | grep -c "$heading"), screenshot $size bytes)"
    failed=1
  fi
done

# Every page holding mathematics has it typeset (KaTeX's markup, no raw \(
# left in the text) and its "On this page" box listing its sections,
# offline; outlier_search's page, among them, is kept as a screenshot.
math_pages=$(grep -l -e '\\(' -e '\\\[' -r --include='*.html' site | sed 's#^site/##' | sort)
case " $(echo $math_pages) " in
  *" reference/outlier_search.html "*) ;;
  *) say "FAILED: reference/outlier_search.html holds no mathematics to check"; failed=1 ;;
esac
for page in $math_pages; do
  shot=""
  [ "$page" = reference/outlier_search.html ] && shot="--screenshot=$shots/math.png"
  # The page's body: the head's descriptions keep the Rd's \( as text.
  dom=$(browse --dump-dom $shot "$site_url/$page" | sed -n '/<body/,$p' | sed '1s/.*<body/<body/')
  typeset=$(echo "$dom" | grep -o 'class="katex"' | wc -l)
  # KaTeX keeps each formula's source, without its delimiters, in an annotation.
  raw=$(echo "$dom" | sed 's/<annotation[^>]*>[^<]*<\/annotation>//g' | grep -o '\\[([]' | wc -l)
  toc=$(echo "$dom" | grep -o 'class="nav-link" href="#' | wc -l)
  if [ "$typeset" -gt 0 ] && [ "$raw" -eq 0 ] && [ "$toc" -gt 0 ]; then
    say "ok: $page: mathematics typeset, table of contents filled ($toc links)"
  else
    say "FAILED: $page: $typeset KaTeX formulas, $raw raw \\( or \\[, $toc table-of-contents links"
    failed=1
  fi
done

[ "$failed" -eq 0 ] && say "ok: all site checks passed" || say "FAILED: see above"
exit "$failed"
