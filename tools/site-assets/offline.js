// The site's own stand-ins for the libraries pkgdown's template loads from
// CDNs, so that every page works offline, opened from a file: the table of
// contents is built from the page's headings, the mathematics is typeset by
// the KaTeX shipped beside this file, and the navbar's auto-hide, the copy
// buttons and the search marks (which need a server) do nothing.
(function($) {
  $.fn.headroom = function() { return this; };
  $.fn.autocomplete = function() { return this; };
  window.ClipboardJS = { isSupported: function() { return false; } };
  window.Mark = function() { this.mark = function() {}; };
  window.Fuse = function() {};

  // "On this page": one link per heading of the scope that has an id, h3 and
  // below nested under the heading before them.
  window.Toc = {
    init: function(options) {
      var $nav = options.$nav;
      if (!$nav || !$nav.length) return;
      var $top = $('<ul class="nav nav-pills flex-column"></ul>');
      var $last = null;
      options.$scope.each(function() {
        var id = this.id || $(this).parent().attr('id');
        if (!id) return;
        var $item = $('<li class="nav-item"></li>').append(
          $('<a class="nav-link"></a>').attr('href', '#' + id).text($(this).text()));
        if (this.tagName === 'H2' || !$last) {
          $top.append($item);
          $last = $item;
        } else {
          var $sub = $last.children('ul');
          if (!$sub.length) $sub = $('<ul class="nav nav-pills flex-column"></ul>').appendTo($last);
          $sub.append($item);
        }
      });
      $nav.append($top);
    }
  };

  $(function() {
    if (window.renderMathInElement) {
      renderMathInElement(document.body, {
        delimiters: [{ left: '\\[', right: '\\]', display: true },
                     { left: '\\(', right: '\\)', display: false }],
        throwOnError: false
      });
    }
  });
})(window.jQuery);
