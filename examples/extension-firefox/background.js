// The add-on's page opens when it is installed and from the toolbar button.
const openPage = () => browser.tabs.create({ url: browser.runtime.getURL('page.html') });
browser.runtime.onInstalled.addListener(openPage);
browser.action.onClicked.addListener(openPage);
