// Opens the extension's own page, where the tests run their requests: a
// WebDriver BiDi client can evaluate script in a tab, not in a background page.
browser.runtime.onInstalled.addListener(() => {
  browser.tabs.create({ url: browser.runtime.getURL('page.html') });
});
