// The settings panel and the removal of all local data.
export { SettingsPanel, SETTINGS_SECTIONS, INSTALL_LOCATION_FOOTNOTE } from './components/SettingsPanel'
export { RemoveDataSection, RemoveDataLayer, REMOVE_DATA_DESCRIPTION } from './components/RemoveDataSection'
export { RemoveDataStore, runRemoveAllData, type RemoveDataState } from './stores/removeData'
export { removeAllLocalData } from './api/removeAllLocalData'
